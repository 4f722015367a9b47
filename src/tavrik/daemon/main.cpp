// tavrikd: the home energy management daemon (see tavrikd.hpp).
#include "tavrik/daemon/tavrikd.hpp"

int main(int argc, char** argv) { return tavrik::tavrikd_main(argc, argv); }
