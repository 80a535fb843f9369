// The distribution's static SOAP runtime is not position independent: it
// refers to the allocation tag std::nothrow by a PC-relative address, which a
// shared library can only satisfy with a definition of its own. The tag is an
// empty object whose address and contents mean nothing, so a private one-byte
// copy serves.
asm(".section .rodata._ZSt7nothrow,\"a\",@progbits\n"
    ".hidden _ZSt7nothrow\n"
    ".globl _ZSt7nothrow\n"
    ".type _ZSt7nothrow, @object\n"
    ".size _ZSt7nothrow, 1\n"
    "_ZSt7nothrow:\n"
    ".byte 0\n"
    ".previous\n");
