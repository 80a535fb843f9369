// CHexUtil: bytes to hex text and back. No state; safe from any thread.
#ifndef QVDLL_HEXUTIL_H
#define QVDLL_HEXUTIL_H

class CHexUtil {
public:
    // Reads a hex text (digits in either case, first digit the high half) into
    // bytes. *size is the room of bytes on entry and the byte count (half the
    // text length) on success.
    //  0  success; with bytes null only *size is set, the digits unread
    // -1  the text has an odd length, or text or size is null
    // -2  *size is below the bytes needed (or the count does not fit 32 bits)
    // -3  a character that is not a hex digit; the bytes before it are
    //     written, *size is unchanged
    [[nodiscard]] static int HexStringToBinary(const char* text, unsigned char* bytes, unsigned int* size);

    // Writes count bytes as upper-case hex and a NUL. The needed size is
    // 2 * count + 1; *size is the room of text on entry and the needed size
    // on success.
    //  0  success; with text null only *size is set
    // -1  size is null, bytes is null with a count, or 2 * count + 1 does not
    //     fit 32 bits
    // -2  *size is below the needed size
    [[nodiscard]] static int BinaryToHexString(const unsigned char* bytes, unsigned int count, char* text,
                                               unsigned int* size);
};

#endif
