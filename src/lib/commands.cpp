/*
 * Finds a command's handler by name in a table built once, on the first call; an unknown name
 * gives null.
 */
#include "lib/commands.h"

#include <map>
#include <string>


namespace vellicor {

const CommandHandler *find_command_handler(std::string_view name) {
    static const std::map<std::string, CommandHandler, std::less<>> handlers = [] {
        std::map<std::string, CommandHandler, std::less<>> m;
        return m;
    }();
    const auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : &it->second;
}

}  // namespace vellicor
