// The agent as an ordinary console process.
#include "agent/run/fts_main.h"

int main(int argc, char** argv) { return fts_main(argc, argv); }
