/*
 * Calls returnLargeBlocksToSystem() before start-up, then returns runApplication()'s exit code.
 */
#include "application.h"
#include "heap_memory.h"

int main(int argc, char *argv[])
{
    olvn_obrel::returnLargeBlocksToSystem();
    return tavix::runApplication(argc, argv);
}
