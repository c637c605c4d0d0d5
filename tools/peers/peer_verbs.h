// The command loop the peer programs share: each reads one command per stdin line, a verb and its
// arguments, and keeps a table from verb to handler. RunVerbs reads the lines and calls the handlers.
#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace r7k_peers {

// Called with the line's stream just past the verb.
using VerbHandler = std::function<void(std::istringstream& args)>;
using VerbTable = std::map<std::string, VerbHandler>;

// Hands each stdin line to its verb's handler until the line whose verb is `stop` or the end of
// input; a verb the table lacks (the empty one too) goes to `unknown`.
inline void RunVerbs(const VerbTable& verbs, const std::string& stop,
                     const std::function<void(const std::string& verb)>& unknown) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == stop) break;
    const auto handler = verbs.find(verb);
    if (handler == verbs.end()) {
      unknown(verb);
    } else {
      handler->second(in);
    }
  }
}

}  // namespace r7k_peers
