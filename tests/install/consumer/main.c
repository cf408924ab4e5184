/* A native caller of the installed library: the published Blowfish vector for the all-zero key and block, then a
 * CBC round trip. Prints the block in hex and "round trip ok". */
#include <stdio.h>
#include <string.h>
#include <velmaro/blowfish.h>

int main(void) {
    static Blowfish_Ctx ctx;
    const uint8_t key[8] = {0};
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t block[2] = {0, 0};
    uint8_t message[16] = "sixteen bytes!!";
    uint8_t encrypted[16];
    uint8_t decrypted[16];

    Blowfish_Init(&ctx, key, (int32_t)sizeof key, iv);
    Blowfish_Encrypt(&ctx, block);
    printf("%08x%08x\n", (unsigned)block[0], (unsigned)block[1]);

    if (Blowfish_CBC_Encrypt(&ctx, message, encrypted, 16) != 0) return 1;
    Blowfish_Init(&ctx, key, (int32_t)sizeof key, iv);
    if (Blowfish_CBC_Decrypt(&ctx, encrypted, decrypted, 16) != 0) return 1;
    if (memcmp(message, decrypted, 16) != 0 || memcmp(message, encrypted, 16) == 0) return 1;
    if (Blowfish_CBC_Encrypt(&ctx, message, encrypted, 12) != -1) return 1;
    printf("round trip ok\n");
    return 0;
}
