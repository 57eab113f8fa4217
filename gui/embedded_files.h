#pragma once
// Files compiled into the program (see embed_files.cmake): the window icon (64 x 64 PNG), the
// refresh icon (ICO, 32 x 32), the secure-boot mark (ICO, 13 x 16) and the application style sheet.
extern const unsigned char window_icon_hexData[];
extern const unsigned int window_icon_hexData_size;
extern const unsigned char refresh_icon_hexData[];
extern const unsigned int refresh_icon_hexData_size;
extern const unsigned char secure_icon_hexData[];
extern const unsigned int secure_icon_hexData_size;
extern const unsigned char style_sheet_hexData[];
extern const unsigned int style_sheet_hexData_size;
