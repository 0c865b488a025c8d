// Start-up: replaced by the real one as the protocol spine lands.
#include <cstdio>
int main() { std::puts("zuzizuruve-rov 0.7.0"); return 0; }
