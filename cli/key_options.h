// The key and IV options that every cipher command shares: hex on the command line, or read from a file.
#ifndef VELMARO_CLI_KEY_OPTIONS_H
#define VELMARO_CLI_KEY_OPTIONS_H

#include <string_view>
#include <vector>

#include "command.h"
#include "secret_bytes.h"

namespace velmaro::cli {

// --key-hex, --key-file, --key-hex-file, --iv-hex, --iv-file, --iv-hex-file.
std::vector<OptionSpec> keyOptions();

// The help text for the options above, said once, in "velmaro --help".
extern const std::string_view kKeyOptionsHelp;
// The lines a command's help gives instead: the option names and a pointer to "velmaro --help".
extern const std::string_view kKeyOptionsPointer;

struct CipherKey {
    SecretBytes key;  // at least 1 byte; bytes after the 72nd do not change the cipher
    SecretBytes iv;   // at least 8 bytes; only the first 8 are used
};

// Reads the key and the IV from exactly one option each, and wipes a key or IV given in hex from argv at once.
// kUsage when a key or IV option is missing, two are given, or both key and IV would read standard input; kKeyRefused
// for an empty key, an IV shorter than 8 bytes, or text that is not hexadecimal; kCannotRead when a file cannot be
// read. Warns (printWarning) of a key over 72 bytes, an IV over 8, and a key file that ends in a newline.
Outcome loadCipherKey(Arguments& arguments, CipherKey& cipherKey);

// rekey's new key and IV: --new-key-hex, --new-key-file, --new-key-hex-file, and the same three for --new-iv-,
// read and refused as loadCipherKey reads and refuses the others; at most one of all the four reads standard
// input.
std::vector<OptionSpec> newKeyOptions();
Outcome loadNewCipherKey(Arguments& arguments, CipherKey& cipherKey);

// key-check's options and key: --key-hex, --key-file or --key-hex-file, and no IV.
std::vector<OptionSpec> keyAloneOptions();
Outcome loadKeyAlone(Arguments& arguments, SecretBytes& key);

// Whether a key or IV file option names standard input: "-", or a path to the same file (namesStandardInput).
bool keyReadsStandardInput(const Arguments& arguments);

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_KEY_OPTIONS_H
