#include "application.h"

int main(int argc, char *argv[])
{
    return tavix::runApplication(argc, argv);
}
