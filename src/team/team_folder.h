#pragma once
// The three file commands of a team folder. Every access goes through a descriptor of the granted folder,
// so a link swapped in while a call runs can never lead out of it.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::team {

inline constexpr std::size_t kMaxFileBytes = 1'000'000;
inline constexpr std::size_t kMaxParts = 4;
inline constexpr std::size_t kMaxPartBytes = 80;

// A refusal answered to the page as its text.
class TeamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 1 to 80 bytes of A-Z, a-z, 0-9, ".", "_" and "-", and neither "." nor "..".
bool is_valid_path_part(std::string_view name);
// The parts of a relative path; none for an empty one. Throws TeamError("Ungültiger Pfad").
std::vector<std::string> team_rel_path(std::string_view rel);

// Decides whether the page may use a folder as a team root; the app admits only what the user chose in
// the native folder dialog.
using RootGate = bool (*)(const std::string &canonical);

// The valid, visible names in the folder, in byte order; empty when the folder does not exist.
std::vector<std::string> team_dir_list(const std::string &root, const std::string &rel, RootGate gate);
// The file's text; nullopt when it does not exist.
std::optional<std::string> team_file_read(const std::string &root, const std::string &rel, RootGate gate);
// Creates a new file (and the folders on the way); never replaces anything.
void team_file_create(const std::string &root, const std::string &rel, std::string_view text, RootGate gate);

}  // namespace vellicor::team
