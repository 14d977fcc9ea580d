#include "ostrel_rerid_app.h"

int main(int argc, char** argv)
{
    COstrelReridDiscoveryApp app(argc, argv);
    return app.InitInstance();
}
