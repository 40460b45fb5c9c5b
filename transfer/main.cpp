// QRVL: moves files between two PCs over a crossed parallel cable.
#include "transfer/transfer.h"

int main(int argc, char** argv) { return qrvl_main(argc, argv); }
