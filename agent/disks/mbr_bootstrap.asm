; The agent's standard MBR bootstrap: 440 bytes of real-mode code that the BIOS loads at 0:7C00.
; It moves itself to 0:0600, finds the one active entry of the partition table, loads that
; partition's first sector to 0:7C00 (LBA reads, CHS when the BIOS lacks them) and jumps to it with
; DL = the boot drive and DS:SI = the entry. The failure texts sit from offset 355 on.
bits 16
org 0x0600

table   equ 0x07BE                  ; partition table after the move (0x600 + 446)
loadat  equ 0x7C00

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, loadat
        mov     ds, ax
        mov     es, ax
        mov     si, loadat
        mov     di, 0x0600
        mov     cx, 256
        cld
        rep     movsw
        jmp     0:moved
moved:
        sti
        mov     [drive], dl
        mov     si, table
        mov     cx, 4
find:
        cmp     byte [si], 0x80
        je      found
        cmp     byte [si], 0
        jne     invalid
        add     si, 16
        loop    find
        int     0x18                    ; no active partition: let the BIOS try the next device
        jmp     halt
found:
        mov     bp, si                  ; the active entry
check:
        add     si, 16
        dec     cx
        jz      load
        cmp     byte [si], 0
        je      check
invalid:
        mov     si, msg_invalid
        jmp     fail
load:
        mov     di, 5                   ; attempts
retry:
        mov     ah, 0x41                ; LBA extensions present?
        mov     bx, 0x55AA
        mov     dl, [drive]
        int     0x13
        jc      chs
        cmp     bx, 0xAA55
        jne     chs
        test    cl, 1
        jz      chs
        mov     eax, [bp + 8]
        mov     [dap_lba], eax
        mov     si, dap
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        jnc     loaded
        jmp     again
chs:
        mov     ax, 0x0201
        mov     bx, loadat
        mov     dl, [drive]
        mov     dh, [bp + 1]
        mov     cx, [bp + 2]
        int     0x13
        jnc     loaded
again:
        xor     ax, ax                  ; reset the drive and try again
        mov     dl, [drive]
        int     0x13
        dec     di
        jnz     retry
        mov     si, msg_load
        jmp     fail
loaded:
        cmp     word [loadat + 510], 0xAA55
        mov     si, msg_missing
        jne     fail
        mov     si, bp
        mov     dl, [drive]
        jmp     0:loadat
fail:
        lodsb
        test    al, al
        jz      halt
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     fail
halt:
        hlt
        jmp     halt

drive:  db 0x80
dap:    db 16, 0
        dw 1                            ; one sector
        dw loadat, 0                    ; to 0:7C00
dap_lba: dd 0, 0

        times 355 - ($ - $$) db 0
msg_invalid: db "Invalid partition table", 0
msg_load:    db "Error loading operating system", 0
msg_missing: db "Missing operating system", 0
        times 440 - ($ - $$) db 0
