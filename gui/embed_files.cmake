# Turns the window's images and its style sheet into C arrays compiled into the program.
# Usage: cmake -DOUT=<file.cpp> -DSRC=<dir> -P embed_files.cmake
set(entries
  "window_icon_hexData:images/window_icon.png"
  "refresh_icon_hexData:images/refresh.ico"
  "secure_icon_hexData:images/secure.ico"
  "style_sheet_hexData:style.qss")
set(text "// Generated from the files in gui/ by embed_files.cmake; do not edit.\n#include \"embedded_files.h\"\n\n")
foreach(entry ${entries})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${SRC}/${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "const unsigned char ${name}[${len}] = {\n    ${bytes}\n};\nconst unsigned int ${name}_size = ${len};\n\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
