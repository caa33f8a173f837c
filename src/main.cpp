#include "src/console.h"
int main() {
    print_line("🚀 Mendora Corrector is running (Press Ctrl+Shift+E to enable/disable)\n");
    return 0;
}
