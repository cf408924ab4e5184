// encrypt-message and decrypt-message: the bytes of the library's encryptMessage and decryptPushMessage, and the
// same refusals (an empty key, an IV under 8 bytes, data that is not whole 8-byte blocks).

#include <cstdint>
#include <string>

#include "../cipher/blowfish.h"
#include "../core/secure_memory.h"
#include "byte_formats.h"
#include "command.h"
#include "commands.h"
#include "file_io.h"
#include "key_options.h"

namespace velmaro::cli {

namespace {

// Encrypts or decrypts one message wholly in memory: read, decode, run CBC in place, encode,
// write. Both commands go through runMessage and differ only in the cipher function they pass, so
// options, checks and exit codes are shared. Usage checks and the key come before the input is
// read, and nothing is written until the cipher has run over all the data. Each step returns an
// Outcome: empty means go on, and a Failure is passed up as it stands.
constexpr std::size_t kBlockSize = 8;
// The cipher takes a signed 32-bit length per call; the chain carries from call to call, so a message of any
// size goes through in steps of this many bytes with the bytes of one call over the whole.
constexpr std::size_t kCipherStep = 1024 * 1024;
// The largest size_t, given to readWholeFile as its limit: no size can exceed it.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

using CbcOperation = int32_t (*)(Blowfish_Ctx*, const uint8_t*, uint8_t*, int32_t);

// Serves both format options, so the option's name is passed in for the error text. An option not
// given means raw; on failure |format| is left unset.
Outcome parseFormat(const Arguments& arguments, std::string_view option, ByteFormat& format) {
    const char* name = arguments.value(option);
    if (name == nullptr) {
        format = ByteFormat::kRaw;
        return std::nullopt;
    }
    if (std::optional<ByteFormat> parsed = parseByteFormat(name)) {
        format = *parsed;
        return std::nullopt;
    }
    return Failure{ExitCode::kUsage, "unknown " + std::string(option) + " '" + name + "' (raw, hex or base64)"};
}

// Raw data changes hands by swap, which spares a second copy of the message, so |input| must not
// be used after this call.
Outcome decodeData(ByteFormat format, SecretBytes& input, SecretBytes& data) {
    std::optional<std::string> error;
    switch (format) {
        case ByteFormat::kRaw:
            data.swap(input);
            return std::nullopt;
        case ByteFormat::kHex:
            error = decodeHex(input.data(), input.size(), data);
            break;
        case ByteFormat::kBase64:
            error = decodeBase64(input.data(), input.size(), data);
            break;
    }
    if (error) return Failure{ExitCode::kDataRefused, "input: " + *error};
    return std::nullopt;
}

// Raw output is exactly the data, with no newline added. The text forms may spell out a decrypted
// message, so they too are built in SecretBytes.
Outcome writeData(ByteFormat format, const SecretBytes& data) {
    if (format == ByteFormat::kRaw) return writeToStandardOutput(data.data(), data.size());
    SecretBytes text;
    if (format == ByteFormat::kHex) {
        appendHex(data.data(), data.size(), text);
    } else {
        appendBase64(data.data(), data.size(), text);
    }
    text.push_back('\n');
    return writeToStandardOutput(text.data(), text.size());
}

// For raw data refused for its length: a hint when the bytes are in fact hex or base64 text of whole blocks, as
// data meant for --input-format often is. Empty when they are not.
std::string textFormHint(const SecretBytes& data) {
    SecretBytes decoded;
    // The decoders return an error, so "!" here means the text was read. Hex goes first because
    // hex digits are base64 letters too: 32 of them read as 16 bytes of hex or 24 bytes of base64,
    // both whole blocks.
    if (!decodeHex(data.data(), data.size(), decoded) && !decoded.empty() && decoded.size() % kBlockSize == 0) {
        return " (it reads as hex text of " + std::to_string(decoded.size()) + " bytes: --input-format hex?)";
    }
    if (!decodeBase64(data.data(), data.size(), decoded) && !decoded.empty() && decoded.size() % kBlockSize == 0) {
        return " (it reads as base64 text of " + std::to_string(decoded.size()) + " bytes: --input-format base64?)";
    }
    return {};
}

// Runs the cipher over |data| in place, from one context keyed once.
Outcome runCipher(const CipherKey& cipherKey, CbcOperation operation, SecretBytes& data) {
    // The context holds state derived from the key, hence a WipedHeapBlock and not a plain local
    // variable.
    WipedHeapBlock context = WipedHeapBlock::allocate(sizeof(Blowfish_Ctx));
    if (!context) return Failure{ExitCode::kOutOfMemory, "out of memory"};
    Blowfish_Ctx* ctx = context.as<Blowfish_Ctx>();
    // A key longer than INT32_MAX bytes is keyed by its first 72 bytes all the same.
    const std::size_t keyLength = cipherKey.key.size() < INT32_MAX ? cipherKey.key.size() : INT32_MAX;
    // The IV goes in as a bare pointer with no length: this relies on loadCipherKey having refused
    // one under 8 bytes.
    Blowfish_Init(ctx, cipherKey.key.data(), static_cast<int32_t>(keyLength), cipherKey.iv.data());
    // Every step is whole blocks, because kCipherStep is a multiple of 8 and runMessage has
    // checked the total. 2,500,000 bytes go as 1,048,576, 1,048,576 and 402,848. Empty data skips
    // the loop.
    for (std::size_t offset = 0; offset < data.size(); offset += kCipherStep) {
        const std::size_t step = data.size() - offset < kCipherStep ? data.size() - offset : kCipherStep;
        operation(ctx, data.data() + offset, data.data() + offset, static_cast<int32_t>(step));
    }
    return std::nullopt;
}

Outcome runMessage(Arguments& arguments, CbcOperation operation) {
    const char* inputPath = arguments.value("--in");
    if (inputPath == nullptr) inputPath = kStandardStream.data();
    // One stream cannot supply two inputs, so this is refused before either is read.
    if (namesStandardInput(inputPath) && keyReadsStandardInput(arguments)) {
        return Failure{ExitCode::kUsage, "standard input cannot give both the data and a key or IV: use --in FILE"};
    }
    ByteFormat inputFormat;
    ByteFormat outputFormat;
    if (Outcome failure = parseFormat(arguments, "--input-format", inputFormat)) return failure;
    if (Outcome failure = parseFormat(arguments, "--format", outputFormat)) return failure;

    CipherKey cipherKey;
    // Loaded before the data, so a hex key or IV is wiped from argv before a possibly long wait on
    // standard input, and a bad key is refused without that wait.
    if (Outcome failure = loadCipherKey(arguments, cipherKey)) return failure;

    SecretBytes input;
    if (Outcome failure = readWholeFile(inputPath, "input file", kNoLimit, ExitCode::kDataRefused, input)) {
        return failure;
    }
    SecretBytes data;
    if (Outcome failure = decodeData(inputFormat, input, data)) return failure;
    // Checked on the decoded bytes, not on the text: 13 bytes leave 5 over and are refused, while
    // 0 bytes pass. The hint is only for raw input, since the other formats have been decoded
    // already.
    if (data.size() % kBlockSize != 0) {
        return Failure{ExitCode::kDataRefused,
                       "the data is " + std::to_string(data.size()) + " bytes, not a whole number of 8-byte blocks" +
                           (inputFormat == ByteFormat::kRaw ? textFormHint(data) : "")};
    }
    if (Outcome failure = runCipher(cipherKey, operation, data)) return failure;
    return writeData(outputFormat, data);
}

// An empty second field marks an option that takes no value.
std::vector<OptionSpec> messageOptions() {
    std::vector<OptionSpec> options = keyOptions();
    options.push_back({"--in", "FILE"});
    options.push_back({"--format", "FORMAT"});
    options.push_back({"--input-format", "FORMAT"});
    options.push_back({"--quiet", ""});
    return options;
}

constexpr std::string_view kDataHelp =
    "Options:\n"
    "  --in FILE            read the data from FILE ('-' or no --in: standard input)\n"
    "  --input-format FMT   how the data is written: raw (default), hex or base64\n"
    "                       (white space is skipped in hex and base64)\n"
    "  --format FMT         how the result is written to standard output: raw\n"
    "                       (default), hex or base64 (one line, ending in a newline)\n"
    "  --quiet              no warnings\n"
    "The data must be a whole number of 8-byte blocks; nothing is padded or removed,\n"
    "and the result has the data's length. Empty data gives an empty result.\n\n";

constexpr std::string_view kExitStatusHelp =
    "Exit status: 0 done; 2 wrong usage; 3 key or IV refused (empty key, IV under\n"
    "8 bytes, bad hex); 4 data refused (not whole blocks, bad hex or base64); 5 a\n"
    "file cannot be read; 6 the output cannot be written; 8 out of memory. A failure\n"
    "prints one line on standard error (after any warnings) and nothing on standard\n"
    "output.\n";

// Runs during static initialisation, whose order across source files is not fixed, so
// kKeyOptionsPointer must be a compile-time constant where it is defined.
std::string messageHelp(std::string_view example) {
    return std::string(kDataHelp) + std::string(kKeyOptionsPointer) + "\n" + std::string(example) + "\n" +
           std::string(kExitStatusHelp);
}

// The example text is exactly 16 bytes, two blocks. It uses printf because echo would add a
// newline, and 17 bytes are refused.
const std::string kEncryptHelp = messageHelp(
    "Example (the key in key.bin, an IV of 8 zero bytes):\n"
    "  printf 'Hello, world!!!!' | velmaro encrypt-message --key-file key.bin \\\n"
    "      --iv-hex 0000000000000000 --format base64\n");

const std::string kDecryptHelp = messageHelp(
    "Example (the message as base64 text in push.txt):\n"
    "  velmaro decrypt-message --key-file key.bin --iv-hex 0000000000000000 \\\n"
    "      --input-format base64 --in push.txt\n");

}  // namespace

// Must stay below kEncryptHelp: objects in one source file are initialised from top to bottom, and
// this one reads that string.
const Command kEncryptMessageCommand = {
    "encrypt-message",
    "Encrypt a message (Blowfish-CBC), as encryptMessage",
    kEncryptHelp,
    messageOptions(),
    {},
    [](Arguments& arguments) { return runMessage(arguments, Blowfish_CBC_Encrypt); },
};

const Command kDecryptMessageCommand = {
    "decrypt-message",
    "Decrypt a message, as decryptPushMessage",
    kDecryptHelp,
    messageOptions(),
    {},
    [](Arguments& arguments) { return runMessage(arguments, Blowfish_CBC_Decrypt); },
};

}  // namespace velmaro::cli
