// vistrel: fetches one not yet downloaded wallpaper of a gallery page.
#include "app.hpp"

#ifndef VISTREL_SITE_BASE_URL
#error "VISTREL_SITE_BASE_URL must be defined by the build"
#endif

int main(int argc, char** argv) { return vistrel::run(argc, argv, VISTREL_SITE_BASE_URL); }
