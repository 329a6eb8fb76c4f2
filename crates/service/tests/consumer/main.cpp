// The consumer's program: prints the report, from its own objects or from a shared library.

#include "report.hpp"

int main() { return print_report(); }
