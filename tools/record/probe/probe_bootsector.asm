; Boot sector of the KVM probe: prints R in real mode, P in 32-bit protected mode, L in 64-bit
; long mode, M after writing every page of 64 MiB, then the marker, and ends QEMU through
; the isa-debug-exit port (0xf4).
bits 16
org 0x7c00
start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7c00
    mov dx, 0x3f8
    mov al, 'R'
    out dx, al
    lgdt [gdt_desc]
    mov eax, cr0
    or eax, 1
    mov cr0, eax
    jmp 0x08:pm32
bits 32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov dx, 0x3f8
    mov al, 'P'
    out dx, al
    ; page tables at 0x1000 (PML4), 0x2000 (PDPT), 0x3000 (PD): the first 2 MiB identity-mapped
    mov edi, 0x1000
    mov ecx, 0x3000 / 4
    xor eax, eax
    rep stosd
    mov dword [0x1000], 0x2003
    mov dword [0x2000], 0x3003
    mov edi, 0x3000
    mov eax, 0x83
    mov ecx, 512
.pd:
    mov dword [edi], eax
    add eax, 0x200000
    add edi, 8
    loop .pd
    mov eax, cr4
    or eax, 1 << 5
    mov cr4, eax
    mov eax, 0x1000
    mov cr3, eax
    mov ecx, 0xC0000080
    rdmsr
    or eax, 1 << 8
    wrmsr
    mov eax, cr0
    or eax, 1 << 31
    mov cr0, eax
    jmp 0x18:lm64
bits 64
lm64:
    mov dx, 0x3f8
    mov al, 'L'
    out dx, al
    ; touch every 4 KiB page from 2 MiB to 66 MiB
    mov rdi, 0x200000
.touch:
    mov qword [rdi], rdi
    add rdi, 4096
    cmp rdi, 0x4200000
    jb .touch
    mov al, 'M'
    out dx, al
    mov rsi, msg
.next:
    lodsb
    test al, al
    jz .done
    out dx, al
    jmp .next
.done:
    mov dx, 0xf4
    out dx, al
.halt:
    hlt
    jmp .halt
msg: db "-TARNWICK-KVM-PROBE-OK", 13, 10, 0
align 8
gdt:
    dq 0
    dq 0x00CF9A000000FFFF   ; 0x08 32-bit code
    dq 0x00CF92000000FFFF   ; 0x10 data
    dq 0x00AF9A000000FFFF   ; 0x18 64-bit code
gdt_desc:
    dw gdt_desc - gdt - 1
    dd gdt
times 510-($-$$) db 0
dw 0xaa55
