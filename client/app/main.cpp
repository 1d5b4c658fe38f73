// The client program korvu.
#include "client/app/startup.h"

int main(int argc, char** argv) { return kv::run_client(argc, argv); }
