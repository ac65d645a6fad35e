#include "log.hpp"

int main() {
    quillet::log::init();
    return 0;
}
