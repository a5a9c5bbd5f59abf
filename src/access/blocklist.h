#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace marrowfen {

// Block-list import: turns a hosts-format or one-name-per-line list into
// Block rules inside the access block of config.php, between two comment
// lines that carry the list's label, so that the list can be replaced or
// removed as one.

// Largest config.php the import writes. The daemon reads every rule into
// memory at each reload; this keeps that under about a second and well
// under a hundred megabytes.
constexpr int64_t kMaxConfigBytes = 32 * 1024 * 1024;
// Input lines longer than this are reported and skipped.
constexpr size_t kMaxListLineLength = 4096;
// At most this many problems are reported one by one.
constexpr int64_t kMaxReportedProblems = 20;

struct BlocklistReport {
    int64_t lines;                      // lines read
    int64_t names;                      // names kept
    int64_t duplicates;                 // names seen before in the same list
    int64_t invalid;                    // fields that are not host names
    int64_t skipped;                    // blank lines, comments, hosts-file entries such as localhost
    int64_t problemCount;               // invalid names and overlong lines
    std::vector<std::string> problems;  // the first kMaxReportedProblems, one line each
};

// A list label: 1 to 64 characters of letters, digits, '.', '_' and '-'.
bool validListLabel(const std::string& label);

// The host name as a Host rule value: lower case, without a final dot; empty
// when the text is not a host name with at least two labels.
std::string blocklistName(const std::string& text);

// Reads a list, keeping each new valid name in order of first appearance.
void readBlocklist(FILE* in, std::vector<std::string>& names, BlocklistReport& report);

// The marker lines and rules of one list, indented for the access block.
std::string blocklistBlock(const std::string& label, const std::vector<std::string>& names);

// The labels of the lists in a config.php text, with their rule counts.
std::vector<std::pair<std::string, int64_t>> blocklistLabels(const std::string& config);

// The config.php text with the list replaced by names (or added at the end
// of the access block), or removed when names is null. False with a
// one-line reason when the text's layout does not allow it.
bool composeBlocklistConfig(const std::string& config, const std::string& label, const std::vector<std::string>* names,
                            std::string& result, std::string& error);

// Reads both texts as the daemon would and checks that the new one holds
// exactly the expected rules more (or fewer) and no new messages.
bool checkComposedConfig(const std::string& before, const std::string& after, int64_t ruleDelta, std::string& error);

// The command: arguments after the program name. Messages go to out and err;
// answers the exit status.
int runBlocklistCommand(int argc, char** argv, FILE* out, FILE* err);

}  // namespace marrowfen
