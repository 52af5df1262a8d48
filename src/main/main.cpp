#include <cstdio>

// The server is assembled here as its parts land; for now the binary only names itself.
int main() {
    std::puts("tovarlen 0.1.0");
    return 0;
}
