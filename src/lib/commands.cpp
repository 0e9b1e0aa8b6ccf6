#include "lib/commands.h"

#include <map>
#include <string>

#include "lib/commands_ai.h"

namespace vellicor {

const CommandHandler *find_command_handler(std::string_view name) {
    static const std::map<std::string, CommandHandler, std::less<>> handlers = [] {
        std::map<std::string, CommandHandler, std::less<>> m;
        register_ai_commands(m);
        return m;
    }();
    const auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : &it->second;
}

}  // namespace vellicor
