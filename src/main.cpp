// Placeholder entry until the start-up sequence lands.
#include <cstdio>
int main() {
    std::fputs("kestrolane\n", stdout);
    return 0;
}
