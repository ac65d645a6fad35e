// Test build of vistrel: the site's base URL comes from the environment.
#include "app.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* base_url = std::getenv("VISTREL_TEST_SITE_BASE_URL");
    if (base_url == nullptr) {
        std::fputs("vistrel_site_from_env: VISTREL_TEST_SITE_BASE_URL is not set\n", stderr);
        return 125;
    }
    return vistrel::run(argc, argv, base_url);
}
