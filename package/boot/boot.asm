; First sector of a Tarnwick disk (the installer's first-sector template, boot/boot.img).
;
; The BIOS loads this sector at 0000:7C00 and jumps to it with the boot drive in DL. It reads one
; sector, the first sector of the stage-1 image (GRUB's diskboot), to 0000:8000 and jumps there,
; handing over what diskboot expects from its loader:
;   DL        the boot drive
;   DS:SI     a scratch record diskboot reuses for its own reads: in LBA mode a 16-byte disk address
;             packet; in CHS mode sectors per track (dword, SI+0), heads (dword, SI+4) and cylinders
;             (word, SI+8)
;   [SI-1]    the access mode: non-zero LBA, zero CHS
;   SS:SP     0000:2000
;
; Byte layout, which the installer relies on:
;   92..99    start sector of the stage-1 image (little-endian, 8 bytes): 1 here for MBR disks, the
;             installer writes 34 for GPT disks
;   384..399  the disk's 16-byte identity, written afresh by the installer: neither code nor data
;   400..439  the error texts
;   440..445  disk signature and two reserved bytes, zero here
;   446..509  partition entries, zero here (the installer keeps entries 3 and 4 as they are)
;   510..511  0x55 0xAA

bits 16
org 0x7c00

STACK_TOP      equ 0x2000
STAGE1_ADDR    equ 0x8000          ; where diskboot runs
BUFFER_SEG     equ 0x7000          ; sector buffer, as diskboot uses it for its own reads
SCRATCH        equ 0x0604          ; diskboot's scratch record, in free low memory
MODE           equ SCRATCH - 1

start:
    jmp short main
    nop

    times 92 - ($ - $$) db 0
stage1_sector:
    dq 1

main:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, STACK_TOP
    sti
    jmp 0:normalised                ; some BIOSes enter at 07C0:0000
normalised:
    cld
    test dl, 0x80                   ; a BIOS that hands over no hard disk number: take the first
    jnz have_drive
    mov dl, 0x80
have_drive:
    push dx
    mov si, SCRATCH

    ; LBA when the BIOS offers the disk access extensions for this drive.
    mov ah, 0x41
    mov bx, 0x55aa
    int 0x13
    pop dx
    push dx
    jc chs_mode
    cmp bx, 0xaa55
    jne chs_mode
    test cl, 1
    jz chs_mode

lba_mode:
    mov byte [MODE], 1
    mov word [si], 0x0010           ; packet size
    mov word [si + 2], 1            ; one sector
    mov word [si + 4], 0            ; buffer offset
    mov word [si + 6], BUFFER_SEG   ; buffer segment
    mov eax, [stage1_sector]
    mov [si + 8], eax
    mov eax, [stage1_sector + 4]
    mov [si + 12], eax
    mov ah, 0x42
    int 0x13
    jnc copy_and_go
    ; a failed extended read falls back to CHS
    pop dx
    push dx

chs_mode:
    mov byte [MODE], 0
    mov ah, 0x08                    ; drive geometry
    push es
    int 0x13
    pop es
    jc geometry_error
    ; DH: last head, CL bits 0-5: sectors per track, CH + CL bits 6-7: last cylinder
    movzx eax, dh
    inc ax
    mov [si + 4], eax               ; heads
    movzx eax, cl
    and al, 0x3f
    jz geometry_error
    mov [si], eax                   ; sectors per track
    movzx ax, cl
    shl ax, 2
    mov al, ch
    inc ax
    mov [si + 8], ax                ; cylinders

    ; only sectors below 2^32 can be reached by CHS
    cmp dword [stage1_sector + 4], 0
    jne geometry_error
    mov eax, [stage1_sector]
    xor edx, edx
    div dword [si]                  ; eax: track, edx: sector in track
    mov cl, dl
    inc cl                          ; sectors count from 1
    xor edx, edx
    div dword [si + 4]              ; eax: cylinder, edx: head
    cmp eax, 1024
    jae geometry_error
    mov ch, al                      ; cylinder bits 0-7
    shl ah, 6
    or cl, ah                       ; cylinder bits 8-9
    mov bl, dl
    pop dx
    push dx
    mov dh, bl                      ; head
    mov ax, BUFFER_SEG
    mov es, ax
    xor bx, bx
    mov ax, 0x0201                  ; read one sector
    int 0x13
    jc read_error
    xor ax, ax
    mov es, ax

copy_and_go:
    ; move the sector from the buffer to where diskboot runs
    push ds
    mov ax, BUFFER_SEG
    mov ds, ax
    xor si, si
    mov di, STAGE1_ADDR
    mov cx, 256
    rep movsw
    pop ds
    pop dx
    mov si, SCRATCH
    jmp 0:STAGE1_ADDR

geometry_error:
    mov si, msg_geometry
    jmp fail
read_error:
    mov si, msg_read
fail:
    push si
    mov si, msg_prefix
    call print
    pop si
    call print
halt:
    hlt
    jmp halt

; prints the NUL-terminated text at DS:SI
print:
    lodsb
    test al, al
    jz .done
    mov ah, 0x0e
    mov bx, 0x0007
    int 0x10
    jmp print
.done:
    ret

code_end:
%if code_end - $$ > 384
%error "boot code reaches into the disk identity at byte 384"
%endif

    ; the texts lie behind the disk identity, before the disk signature
    times 400 - ($ - $$) db 0
msg_prefix:   db "Tarnwick: ", 0
msg_geometry: db "geometry error", 10, 0
msg_read:     db "read error", 10, 0
texts_end:
%if texts_end - $$ > 440
%error "boot texts reach into the disk signature at byte 440"
%endif

    times 510 - ($ - $$) db 0
    db 0x55, 0xaa
