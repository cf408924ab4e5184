// rekey: containers decrypted under one key and IV and encrypted under another in one pass, each replaced as
// encrypt-file replaces a DST (owner, ACL and attributes kept, whole or not at all), with no plaintext on disk.

#include <algorithm>
#include <string>
#include <vector>

#include "batch.h"
#include "command.h"
#include "commands.h"
#include "file_io.h"
#include "file_job.h"
#include "key_options.h"
#include "replacement_file.h"
#include "wording.h"

namespace velmaro::cli {

namespace {

// Settles the whole request before the first container is worked on, then gives runBatch a lambda
// that rekeys the file at one index. runRekey gathers the names, refuses standard input where it
// cannot serve, loads both keys and refuses a pair that gives the same cipher. The lambda captures
// the file list, options and keys by reference, and several jobs may use them at once, so they
// must not change once the batch has begun.
constexpr std::size_t kKeyBytesUsed = 72;
constexpr std::size_t kIvBytesUsed = 8;

// Whether two keys and IVs give the same cipher. The key schedule takes the key's bytes over and over until it
// has 72, so two keys are one when those 72 bytes are: a key and the key written twice are one key.
bool sameCipher(const CipherKey& a, const CipherKey& b) {
    // Keeps the % below from dividing by zero.
    if (a.key.empty() || b.key.empty()) return a.key.size() == b.key.size();
    // "ab" and "abab" agree at every index. "abc" and "abcab" part at index 5, where 5 % 3 gives
    // 'c' and 5 % 5 gives 'a'. In a key over 72 bytes the later ones are never reached.
    for (std::size_t i = 0; i < kKeyBytesUsed; ++i) {
        if (a.key[i % a.key.size()] != b.key[i % b.key.size()]) return false;
    }
    // Lengths are not checked here: both IVs must hold at least 8 bytes, as the loaders ensure.
    // Bytes after the eighth do not count as a difference.
    return std::equal(a.iv.begin(), a.iv.begin() + kIvBytesUsed, b.iv.begin());
}

Outcome runRekey(Arguments& arguments) {
    std::vector<std::string> files;
    if (Outcome failure = gatherOperands(arguments, files)) return failure;
    unsigned jobs = 1;
    if (Outcome failure = parseJobs(arguments, jobs)) return failure;
    // has() comes first because value() is null for an option that was not given.
    if (arguments.has("--files0-from") && namesStandardInput(arguments.value("--files0-from")) &&
        keyReadsStandardInput(arguments)) {
        return Failure{ExitCode::kUsage, "standard input cannot give both the file list and a key or IV"};
    }
    // The whole list is checked before any work, so one such name stops the command with every
    // file untouched.
    for (const std::string& file : files) {
        if (file == "-" || namesStandardInputByName(file.c_str())) {
            return Failure{ExitCode::kUsage, "rekey replaces files, and " + quoted(file) + " is standard input"};
        }
    }
    CipherKey oldKey;
    CipherKey newKey;
    if (Outcome failure = loadNewCipherKey(arguments, newKey)) return failure;
    if (Outcome failure = loadCipherKey(arguments, oldKey)) return failure;
    if (sameCipher(oldKey, newKey)) {
        return Failure{ExitCode::kUsage, "the new key and IV are the old ones: nothing would change"};
    }
    FileJobOptions options;
    options.force = arguments.has("--force");
    options.ignoreFill = arguments.has("--ignore-fill");
    options.sync = !arguments.has("--no-sync");
    options.guardOperands = false;
    if (jobs > 1 && namesOverlap(files)) jobs = 1;  // one file given twice: rekeyed twice, in order
    // Must follow the line above, which may lower |jobs|. Bars redraw one line with a carriage
    // return, so files done at the same time would overwrite each other's; a single file may have
    // its bar whatever |jobs| is.
    options.progress = jobs == 1 || files.size() == 1;
    // A process-wide setting that ReplacementFile::commit reads, so it is set before the batch
    // starts. When off, commit skips the flush of both the copy and its folder.
    setFlushBeforeRename(options.sync);
    // Holds pointers, the old key first, so both keys must outlive the batch.
    const FileJobKeys keys{&oldKey, &newKey};
    const bool verbose = arguments.has("-v") || arguments.has("--verbose");
    const ExitCode status = runBatch(files.size(), jobs, verbose, [&](std::size_t index) {
        FileOperands operands;
        // Points into |files|, which must keep its strings in place until runBatch returns.
        operands.source = files[index].c_str();
        operands.target = operands.source;
        BatchResult result = runFileJob(FileWork::kRekey, operands, options, keys);
        // Among many files a bare "out of memory" would not say which one failed, so the quoted
        // name goes in front unless the line already has it.
        if (result.status != ExitCode::kSuccess && result.line.find(quoted(operands.source)) == std::string::npos) {
            result.line = quoted(operands.source) + ": " + result.line;
        }
        return result;
    });
    // Only the status is passed on, with an empty message: the lambda's result lines already name
    // the files that failed.
    if (status != ExitCode::kSuccess) return Failure{status, "", true};
    return std::nullopt;
}

constexpr std::string_view kRekeyHelp =
    "Each FILE, a container, is decrypted under the old key and IV and encrypted\n"
    "under the new ones in one pass, block by block: no plaintext reaches the disk,\n"
    "and every plaintext block is wiped. FILE is then replaced as encrypt-file\n"
    "replaces a DST: whole or not at all, its owner, group, mode, ACL, extended\n"
    "attributes and times kept; a failure or a signal leaves it as it was.\n"
    "Before any work, a FILE whose fill shows a wrong old key or IV is refused\n"
    "(status 7; see decrypt-file), and so are new ones equal to the old (status 2).\n"
    "A FILE with other hard links is refused unless --force (they would keep the\n"
    "old container). Each failure prints a line naming its FILE, and the others go\n"
    "on; the status is that of the first failure in the order given.\n"
    "\n"
    "Options:\n"
    "  --new-key-hex HEX, --new-key-file FILE, --new-key-hex-file FILE\n"
    "  --new-iv-hex HEX, --new-iv-file FILE, --new-iv-hex-file FILE\n"
    "               the new key and IV, read as the old ones are\n"
    "  --files0-from LIST  the FILEs from LIST, NUL-separated ('-': standard input)\n"
    "  -j N, --jobs N      N files at once; 0 (the default): one per processor\n"
    "  -v, --verbose       a line for every file done\n"
    "  --no-sync    do not flush each new copy and its folder to the disk: faster\n"
    "               for many small files, but a crash may then leave a FILE empty\n"
    "  --force      replace a FILE with other hard links, or write-protected\n"
    "  --ignore-fill  rekey even where the fill is not zero\n"
    "  --progress, --quiet  as for encrypt-file\n"
    "\n"
    "Key and IV (the old ones): one of --key-hex HEX, --key-file FILE,\n"
    "--key-hex-file FILE, and one of --iv-hex HEX, --iv-file FILE, --iv-hex-file\n"
    "FILE ('velmaro --help' says how each is read).\n"
    "\n"
    "Example:\n"
    "  velmaro rekey --key-file old.key --iv-hex 0001020304050607\n"
    "      --new-key-file new.key --new-iv-hex 0706050403020100 *.vc\n"
    "\n"
    "Exit status: 0 every FILE done; 2 wrong usage; 3 a key or IV refused; 5 a FILE\n"
    "cannot be read; 6 a FILE cannot be replaced; 7 a FILE refused, its fill wrong,\n"
    "or a read or write failed; 8 out of memory.\n";

std::vector<OptionSpec> rekeyOptions() {
    std::vector<OptionSpec> options = keyOptions();
    // Kept in a variable because insert needs begin() and end() of the same vector; two calls to
    // newKeyOptions would give iterators into two different ones.
    const std::vector<OptionSpec> fresh = newKeyOptions();
    options.insert(options.end(), fresh.begin(), fresh.end());
    const std::vector<OptionSpec> batch = batchOptions();
    options.insert(options.end(), batch.begin(), batch.end());
    options.insert(options.end(),
                   {{"--no-sync", ""}, {"--force", ""}, {"--ignore-fill", ""}, {"--progress", ""}, {"--quiet", ""}});
    return options;
}

}  // namespace

// The fields are filled by position, so they must follow Command's own order.
const Command kRekeyCommand = {
    "rekey",    "Encrypt containers again under a new key and IV, in place",
    kRekeyHelp, rekeyOptions(),
    {"FILE"},   runRekey,
    true,       0,
};

}  // namespace velmaro::cli
