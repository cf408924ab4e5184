// test and key-check: what can be told of a key without writing anything. test judges containers by their fill;
// key-check prints a key's check value, so that two machines can compare keys without showing them.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../cipher/blowfish.h"
#include "../core/secure_memory.h"
#include "batch.h"
#include "command.h"
#include "commands.h"
#include "file_io.h"
#include "file_job.h"
#include "key_options.h"
#include "wording.h"

namespace velmaro::cli {

namespace {

// Blowfish mixes the key into 18 subkeys of 4 bytes each, so bytes past the 72nd have no place to
// go.
constexpr std::size_t kKeyBytesUsed = 72;
// The buffer and output length follow this constant, but the shift and "%06x" in runKeyCheck are
// written for 3 bytes and must change with it.
constexpr std::size_t kCheckValueBytes = 3;  // as payment HSMs show a key check value

// Usage is settled before the key is loaded, and the key before any file is judged. It is loaded
// once and the workers share it by reference, which holds because runBatch joins them before it
// returns.
Outcome runTest(Arguments& arguments) {
    std::vector<std::string> files;
    if (Outcome failure = gatherOperands(arguments, files)) return failure;
    unsigned jobs = 1;
    if (Outcome failure = parseJobs(arguments, jobs)) return failure;
    const bool listFromStandardInput =
        arguments.has("--files0-from") && namesStandardInput(arguments.value("--files0-from"));
    // Standard input can be read only once, so its users are counted. A list read from '-' that
    // itself names '-' makes 2 and is refused; a single '-' passes if the key and IV come from
    // elsewhere.
    int fromStandardInput = listFromStandardInput ? 1 : 0;
    for (const std::string& file : files) fromStandardInput += namesStandardInputByName(file.c_str()) ? 1 : 0;
    if (fromStandardInput > 1 || (fromStandardInput == 1 && keyReadsStandardInput(arguments))) {
        return Failure{ExitCode::kUsage, "standard input can give one of the files, the file list, the key or IV"};
    }
    CipherKey key;
    if (Outcome failure = loadCipherKey(arguments, key)) return failure;
    // With false for verbose, runBatch prints a result's line only for a failure, so -v changes
    // nothing here.
    const ExitCode status = runBatch(files.size(), jobs, false, [&](std::size_t index) {
        BatchResult result = runTestJob(files[index].c_str(), key);
        // Among many files a failure line must say which one it concerns. The name is put in front
        // only when the line lacks it, so that it does not appear twice.
        if (!result.line.empty() && result.line.find(quoted(files[index])) == std::string::npos) {
            result.line = quoted(files[index]) + ": " + result.line;
        }
        return result;
    });
    // The batch has already printed its failures in operand order, hence the empty message and
    // alreadyPrinted. Only the exit code is still needed, that of the first failing file.
    if (status != ExitCode::kSuccess) return Failure{status, "", true};
    return std::nullopt;
}

Outcome runKeyCheck(Arguments& arguments) {
    SecretBytes key;
    if (Outcome failure = loadKeyAlone(arguments, key)) return failure;
    Blowfish_Ctx ctx;
    const uint8_t zeroIv[8] = {};
    // Clamping first also keeps the cast to int32_t exact, however long the key is. A 100-byte key
    // and its first 72 bytes give the same check value.
    Blowfish_Init(&ctx, key.data(), static_cast<int32_t>(std::min(key.size(), kKeyBytesUsed)), zeroIv);
    uint32_t block[2] = {0, 0};
    Blowfish_Encrypt(&ctx, block);
    // The context holds the expanded key, so it is cleared as soon as the block is encrypted,
    // before anything is printed.
    secureWipe(&ctx, sizeof ctx);
    // The block's bytes in the cipher's order: the left word first, each word big-endian.
    char text[2 * kCheckValueBytes + 2];
    // The shift drops the word's lowest byte and the format keeps leading zeros: 0x00a1b2c3 prints
    // as 00a1b2. Six digits, the newline and the terminating NUL fill the buffer exactly.
    std::snprintf(text, sizeof text, "%06x\n", static_cast<unsigned>(block[0] >> 8));
    // Five of the eight bytes are not meant to be shown, so they are wiped too.
    secureWipe(block, sizeof block);
    return writeToStandardOutput(reinterpret_cast<const uint8_t*>(text), 2 * kCheckValueBytes + 1);
}

// With L = 13 the fill is 8 - 5 = 3 bytes, and a wrong key passes by chance once in 256 * 256 *
// 256 cases; with L = 15 it is one byte and once in 256.
constexpr std::string_view kTestHelp =
    "Judges each container FILE under the key and IV, writing nothing: one line\n"
    "'FILE: VERDICT' on standard output for each, in the order given:\n"
    "  ok                     the fill bytes are zero\n"
    "  wrong key or IV        a fill byte is not zero\n"
    "  cannot tell (no fill)  the stored length is a multiple of 8: no fill\n"
    "  refused (REASON)       the reader refuses the container (see inspect)\n"
    "A plaintext of L bytes, L not a multiple of 8, ends in 8 - L mod 8 zero fill\n"
    "bytes inside the last block. Only that block is decrypted, so a large FILE\n"
    "costs no more than reading 16 bytes; '-' (a stream) is read to its end. A wrong\n"
    "key or IV (for a one-block body the IV counts) passes by chance in 1 case in\n"
    "256 per fill byte: 'ok' is likely, not certain. Nothing can be told without a\n"
    "fill, nor of a writer that did not zero its fill.\n"
    "\n"
    "Options:\n"
    "  --files0-from LIST  the FILEs from LIST, NUL-separated ('-': standard input)\n"
    "  -j N, --jobs N      N files at once; 0 (the default): one per processor\n"
    "  -v, --verbose       accepted; every file has its line anyway\n"
    "\n"
    "Key and IV: one of --key-hex HEX, --key-file FILE, --key-hex-file FILE, and one\n"
    "of --iv-hex HEX, --iv-file FILE, --iv-hex-file FILE ('velmaro --help' says how\n"
    "each is read; keep real keys out of the command line).\n"
    "\n"
    "Example:\n"
    "  velmaro test --key-file key.bin --iv-hex 0001020304050607 *.vc\n"
    "\n"
    "Exit status: 0 no FILE wrong or refused; 7 a FILE wrong or refused; 2 wrong\n"
    "usage; 3 key or IV refused; 5 a FILE cannot be read; 6 standard output cannot\n"
    "be written. Nothing is ever written or removed.\n";

// The odds come from 3 bytes having 16777216 values. The 3 and the 72 repeat the constants at the
// top, so the text must change with them.
constexpr std::string_view kKeyCheckHelp =
    "Prints the key's check value: the first 3 bytes, in hexadecimal, of the\n"
    "Blowfish encryption of one zero block under the key as the library uses it\n"
    "(its first 72 bytes). Two machines whose keys print the same value almost\n"
    "certainly hold the same key (1 chance in 16.7 million otherwise), and nothing\n"
    "else of the key is shown. No IV is used.\n"
    "\n"
    "Options: one of --key-hex HEX, --key-file FILE, --key-hex-file FILE\n"
    "('velmaro --help' says how each is read).\n"
    "\n"
    "Example:\n"
    "  velmaro key-check --key-file key.bin\n"
    "\n"
    "Exit status: 0 printed; 2 wrong usage; 3 key refused; 5 the key file cannot be\n"
    "read; 6 standard output cannot be written.\n";

// Runs while kTestCommand is being initialised, so nothing it calls may rely on another source
// file's globals being constructed already.
std::vector<OptionSpec> testOptions() {
    std::vector<OptionSpec> options = keyOptions();
    // Kept in a variable because begin and end must belong to one vector; two calls would give
    // iterators into two.
    const std::vector<OptionSpec> batch = batchOptions();
    options.insert(options.end(), batch.begin(), batch.end());
    return options;
}

}  // namespace

// The minimum is 0 because --files0-from may supply every name; gatherOperands refuses a run that
// has neither.
const Command kTestCommand = {
    "test", "Tell a wrong key or IV by the fill; writes nothing", kTestHelp, testOptions(), {"FILE"}, runTest, true, 0,
};

const Command kKeyCheckCommand = {
    "key-check", "Print a key's check value, to compare keys unseen", kKeyCheckHelp, keyAloneOptions(), {}, runKeyCheck,
};

}  // namespace velmaro::cli
