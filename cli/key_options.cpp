/*
 * Turns the key and IV options of a command line into checked bytes for the cipher. Four tables
 * tie each secret to the three options that can give it, and one loader serves them all: it
 * insists on exactly one option, then decodes hex or reads a file. The pair loaders add the size
 * rules on top, refusing what is too short and warning about what is too long. Standard input can
 * be consumed only once, so the options are searched for it before a pair is read. A returned
 * failure carries the exit status and message; std::nullopt means success.
 */
#include "key_options.h"

#include <cstring>
#include <string>

#include "byte_formats.h"
#include "file_io.h"

namespace velmaro::cli {

namespace {

// Both the least size accepted and the most used: an IV of 7 bytes is refused, 8 pass silently, 9
// pass with a warning.
constexpr std::size_t kIvSize = 8;
// The warnings and the help text spell out 72 (and 8 for the IV) as words, so a change here must
// be made there too.
constexpr std::size_t kKeyBytesUsed = 72;  // the cipher's key schedule reads no more
// Far beyond any real key (the cipher reads 72 bytes), small enough that a wrong file fails at once.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

// One secret (the key or the IV) and the three options that can give it.
struct SecretSource {
    // Goes into messages as it stands, and with " file" added it names the file being read.
    std::string_view what;  // "key" or "IV"
    std::string_view hexOption;
    std::string_view fileOption;
    std::string_view hexFileOption;
};

// loadSecret tells the two key tables from the IV ones by address, so pass these objects
// themselves; a copy would lose the newline warning.
constexpr SecretSource kKeySource = {"key", "--key-hex", "--key-file", "--key-hex-file"};
constexpr SecretSource kIvSource = {"IV", "--iv-hex", "--iv-file", "--iv-hex-file"};
constexpr SecretSource kNewKeySource = {"new key", "--new-key-hex", "--new-key-file", "--new-key-hex-file"};
constexpr SecretSource kNewIvSource = {"new IV", "--new-iv-hex", "--new-iv-file", "--new-iv-hex-file"};

// |origin| is the option's name, put before decodeHex's error so that the user sees which option
// to correct.
Outcome decodeHexSecret(const uint8_t* text, std::size_t size, std::string_view origin, SecretBytes& bytes) {
    if (std::optional<std::string> error = decodeHex(text, size, bytes)) {
        return Failure{ExitCode::kKeyRefused, std::string(origin) + ": " + *error};
    }
    return std::nullopt;
}

// Fills |bytes| from the one option given. Size is not judged here: an empty result can succeed,
// and the callers must refuse it.
Outcome loadSecret(Arguments& arguments, const SecretSource& source, SecretBytes& bytes) {
    const std::string_view given[] = {source.hexOption, source.fileOption, source.hexFileOption};
    std::string_view chosen;
    for (std::string_view option : given) {
        if (!arguments.has(option)) continue;
        // The loop goes on after a match to catch a second option: with --key-hex and --key-file
        // it stops at the latter and names both.
        if (!chosen.empty()) {
            return Failure{ExitCode::kUsage, "give the " + std::string(source.what) + " once: " + std::string(chosen) +
                                                 " and " + std::string(option) + " both given"};
        }
        chosen = option;
    }
    if (chosen.empty()) {
        return Failure{ExitCode::kUsage, "no " + std::string(source.what) + " given (" + std::string(source.hexOption) +
                                             ", " + std::string(source.fileOption) + " or " +
                                             std::string(source.hexFileOption) + ")"};
    }
    const char* value = arguments.value(chosen);
    if (chosen == source.hexOption) {
        Outcome failure = decodeHexSecret(reinterpret_cast<const uint8_t*>(value), std::strlen(value), chosen, bytes);
        // The decoding result is held in |failure| so that the argument is wiped on success and on
        // error alike. The value must not be read from |arguments| after this.
        arguments.wipeValue(chosen);
        return failure;
    }
    const std::string what = std::string(source.what) + " file";
    if (chosen == source.fileOption) {
        if (Outcome failure = readWholeFile(value, what, kKeyFileLimit, ExitCode::kKeyRefused, bytes)) return failure;
        // The emptiness test must come before back(), which is undefined on an empty container.
        // The newline stays in the key; the user is only told.
        if ((&source == &kKeySource || &source == &kNewKeySource) && !bytes.empty() && bytes.back() == '\n') {
            printWarning("the " + what + " ends in a newline, which is part of the " + std::string(source.what) +
                         " (printf '%s' writes none)");
        }
        return std::nullopt;
    }

    SecretBytes text;
    // Each byte takes two hex digits, so a key of 65,536 bytes needs 131,072 characters; white
    // space in the file counts towards that limit as well.
    if (Outcome failure = readWholeFile(value, what, 2 * kKeyFileLimit, ExitCode::kKeyRefused, text)) return failure;
    return decodeHexSecret(text.data(), text.size(), chosen, bytes);
}

// Whether a file option of |source| names standard input.
bool readsStandardInput(const Arguments& arguments, const SecretSource& source) {
    // The hex option is left out because its value is the secret itself, not a file name.
    for (std::string_view option : {source.fileOption, source.hexFileOption}) {
        const char* value = arguments.value(option);
        if (value != nullptr && namesStandardInput(value)) return true;
    }
    return false;
}

}  // namespace

const std::string_view kKeyOptionsHelp =
    "Key and IV (encrypt-message, decrypt-message, encrypt-file, decrypt-file), each\n"
    "given exactly once:\n"
    "  --key-hex HEX        the key in hexadecimal. Other users can see a command\n"
    "                       line (ps, /proc): the tool blanks it once read, but it\n"
    "                       shows until then and stays in shell history. Prefer a\n"
    "                       file for real keys.\n"
    "  --key-file FILE      the key: the file's bytes exactly, a trailing newline\n"
    "                       included\n"
    "  --key-hex-file FILE  the key in hexadecimal in a file (white space skipped)\n"
    "  --iv-hex HEX, --iv-file FILE, --iv-hex-file FILE\n"
    "                       the IV, in the same three ways\n"
    "The key is 1 byte or more; only the first 72 bytes are used. The IV is 8 bytes\n"
    "or more; only the first 8 are used. A longer key or IV, and a key file that ends\n"
    "in a newline (part of the key), give a warning on standard error. A file may be\n"
    "'-' for standard input (so may /dev/stdin or any path to the same file): for the\n"
    "key or for the IV, not both, and not when the data or SRC comes from there too.\n";

const std::string_view kKeyOptionsPointer =
    "Key and IV: one of --key-hex HEX, --key-file FILE, --key-hex-file FILE, and one\n"
    "of --iv-hex HEX, --iv-file FILE, --iv-hex-file FILE ('velmaro --help' says how\n"
    "each is read; keep real keys out of the command line).\n";

namespace {

// The key and IV of |keySource| and |ivSource|, checked and warned of.
Outcome loadKeyPair(Arguments& arguments, const SecretSource& keySource, const SecretSource& ivSource,
                    CipherKey& cipherKey) {
    // The first read would take all of standard input, leaving the second an empty one.
    if (readsStandardInput(arguments, keySource) && readsStandardInput(arguments, ivSource)) {
        return Failure{ExitCode::kUsage, "standard input cannot give both the " + std::string(keySource.what) +
                                             " and the " + std::string(ivSource.what) + ": use a file for one"};
    }
    // Both secrets are loaded before either size is judged, so a missing IV is reported ahead of
    // an empty key. A failure on the IV leaves the key already stored in |cipherKey|.
    if (Outcome failure = loadSecret(arguments, keySource, cipherKey.key)) return failure;
    if (Outcome failure = loadSecret(arguments, ivSource, cipherKey.iv)) return failure;
    if (cipherKey.key.empty())
        return Failure{ExitCode::kKeyRefused, "the " + std::string(keySource.what) + " is empty"};
    if (cipherKey.iv.size() < kIvSize) {
        return Failure{ExitCode::kKeyRefused, "the " + std::string(ivSource.what) + " is " +
                                                  std::to_string(cipherKey.iv.size()) +
                                                  " bytes; it must be at least 8"};
    }
    // Too long is no error: the bytes are kept whole in |cipherKey|, and a key of 73 bytes is the
    // first to be warned of.
    if (cipherKey.key.size() > kKeyBytesUsed) {
        printWarning("the " + std::string(keySource.what) + " is " + std::to_string(cipherKey.key.size()) +
                     " bytes; only the first 72 are used");
    }
    if (cipherKey.iv.size() > kIvSize) {
        printWarning("the " + std::string(ivSource.what) + " is " + std::to_string(cipherKey.iv.size()) +
                     " bytes; only the first 8 are used");
    }
    return std::nullopt;
}

// The second string names the kind of value the option takes.
std::vector<OptionSpec> optionsOf(const SecretSource& source) {
    return {{source.hexOption, "HEX"}, {source.fileOption, "FILE"}, {source.hexFileOption, "FILE"}};
}

}  // namespace

Outcome loadCipherKey(Arguments& arguments, CipherKey& cipherKey) {
    return loadKeyPair(arguments, kKeySource, kIvSource, cipherKey);
}

// Loads the new pair only; the old one comes from loadCipherKey. All four secrets are counted all
// the same, since both calls draw on one standard input: "--key-file -" with "--new-iv-file -"
// counts 2 and is refused, though the check inside loadKeyPair sees just one reader in each pair.
Outcome loadNewCipherKey(Arguments& arguments, CipherKey& cipherKey) {
    int fromStandardInput = 0;
    for (const SecretSource* source : {&kKeySource, &kIvSource, &kNewKeySource, &kNewIvSource}) {
        fromStandardInput += readsStandardInput(arguments, *source) ? 1 : 0;
    }
    if (fromStandardInput > 1) {
        return Failure{ExitCode::kUsage, "standard input can give one of the keys and IVs only: use files"};
    }
    return loadKeyPair(arguments, kNewKeySource, kNewIvSource, cipherKey);
}

// For work that needs no IV: the key gets the same empty and over-72 checks as in loadKeyPair, and
// the IV options are not consulted.
Outcome loadKeyAlone(Arguments& arguments, SecretBytes& key) {
    if (Outcome failure = loadSecret(arguments, kKeySource, key)) return failure;
    if (key.empty()) return Failure{ExitCode::kKeyRefused, "the key is empty"};
    if (key.size() > kKeyBytesUsed) {
        printWarning("the key is " + std::to_string(key.size()) + " bytes; only the first 72 are used");
    }
    return std::nullopt;
}

std::vector<OptionSpec> keyAloneOptions() { return optionsOf(kKeySource); }

std::vector<OptionSpec> newKeyOptions() {
    std::vector<OptionSpec> options = optionsOf(kNewKeySource);
    const std::vector<OptionSpec> iv = optionsOf(kNewIvSource);
    options.insert(options.end(), iv.begin(), iv.end());
    return options;
}

// Only inspects option values and reads nothing, so a caller can ask before loading whether its
// own data would compete with a secret for standard input.
bool keyReadsStandardInput(const Arguments& arguments) {
    return readsStandardInput(arguments, kKeySource) || readsStandardInput(arguments, kIvSource) ||
           readsStandardInput(arguments, kNewKeySource) || readsStandardInput(arguments, kNewIvSource);
}

// These names repeat kKeySource and kIvSource by hand. loadSecret looks options up by the tables'
// names, so a renamed option must change in both places.
std::vector<OptionSpec> keyOptions() {
    return {{"--key-hex", "HEX"}, {"--key-file", "FILE"}, {"--key-hex-file", "FILE"},
            {"--iv-hex", "HEX"},  {"--iv-file", "FILE"},  {"--iv-hex-file", "FILE"}};
}

}  // namespace velmaro::cli
