#pragma once

#include <string_view>

namespace vistrel {

// The whole program: parses the command line, fetches from the site at
// site_base_url (scheme and host, no trailing "/") and returns the exit status.
int run(int argc, char** argv, std::string_view site_base_url);

}  // namespace vistrel
