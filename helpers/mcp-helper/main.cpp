#include "VexlorMCPHelper.h"

int main() { VexlorMCPHelper::main(); }
