; The show's loop as a DOS program, for comparing the window's cost with
; DOSBox's: mode 13h, a picture of 256 colours, then once per display refresh
; the colours rotated and all 256 DAC entries loaded at the retrace start,
; 640 dots drawn, and a look for a key. A key ends it.
        org 100h
        mov ax, 13h
        int 10h
        mov ax, 0A000h
        mov es, ax
        xor di, di
        xor cx, cx
fill:   mov ax, di              ; a pattern that uses every colour
        xor al, ah
        stosb
        loop fill
        mov si, palette         ; a ramp of colours to rotate
        xor bx, bx
ramp:   mov al, bl
        and al, 3Fh
        mov [si], al
        mov al, bl
        shr al, 1
        and al, 3Fh
        mov [si+1], al
        mov al, 3Fh
        sub al, [si]
        mov [si+2], al
        add si, 3
        inc bl
        jnz ramp
frame:  mov dx, 3DAh            ; let a retrace under way end, then wait for the next
busy:   in al, dx
        test al, 8
        jnz busy
idle:   in al, dx
        test al, 8
        jz idle
        mov dx, 3C8h            ; all 256 entries, from the rotation's start
        xor al, al
        out dx, al
        inc dx
        mov si, palette
        mov cx, 768
        rep outsb
        mov si, palette         ; rotate by one entry
        mov ax, [si]
        mov bl, [si+2]
        mov di, si
        add si, 3
        push ds
        pop es
        mov cx, 765
        rep movsb
        mov [di], ax
        mov [di+2], bl
        mov ax, 0A000h          ; 640 dots
        mov es, ax
        mov di, [dot]
        mov cx, 640
dots:   mov byte [es:di], 50
        add di, 97
        loop dots
        inc word [dot]
        mov ah, 1               ; a key waiting?
        int 16h
        jz frame
        xor ah, ah
        int 16h
        mov ax, 3
        int 10h
        int 20h
dot:    dw 0
palette: times 768 db 0
