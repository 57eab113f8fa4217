; /init of the KVM probe: a static x86-64 ELF program that writes the marker to its console
; and powers the machine off. Assemble with: nasm -f bin -o init.bin probe_init.asm
bits 64
org 0x400000
ehdr:
    db 0x7f, "ELF", 2, 1, 1, 0
    times 8 db 0
    dw 2            ; ET_EXEC
    dw 0x3e         ; x86-64
    dd 1
    dq _start
    dq phdr - ehdr
    dq 0
    dd 0
    dw 64           ; ehsize
    dw 56           ; phentsize
    dw 1            ; phnum
    dw 0, 0, 0
phdr:
    dd 1            ; PT_LOAD
    dd 5            ; R+X
    dq 0
    dq ehdr
    dq ehdr
    dq filesize
    dq filesize
    dq 0x1000
_start:
    mov eax, 1              ; write(1, msg, len)
    mov edi, 1
    lea rsi, [rel msg]
    mov edx, msglen
    syscall
    mov eax, 169            ; reboot(magic1, magic2, POWER_OFF)
    mov edi, 0xfee1dead
    mov esi, 672274793
    mov edx, 0x4321fedc
    syscall
.hang:
    jmp .hang
msg: db "TARNWICK-KVM-PROBE-OK", 10
msglen equ $ - msg
filesize equ $ - ehdr
