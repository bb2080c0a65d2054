// Finds the reader, then prints every card presented until interrupted.
//   read-cards            scan all ports
//   read-cards --check    only construct the control (a build check)
#include <tkr740/ucTKR740.h>

#include <QCoreApplication>
#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    tkr740::ucTKR740 reader;
    reader.UserControl_ReadProperties(true);
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        std::cout << "control ready, port open: " << (reader.PortOpen() ? "yes" : "no") << "\n";
        return 0;
    }
    reader.OnError = [](const std::string& e) { std::cerr << "error: " << e << "\n"; };
    reader.OnCard = [](const std::string& card) { std::cout << card << std::endl; };
    reader.OnPort
        = [](const std::string& port, const std::string& status) { std::cout << port << " " << status << std::endl; };
    if (!reader.AutoScan()) {
        std::cerr << "no reader found\n";
        return 1;
    }
    std::cout << "reader on COM" << reader.CommPort() << ": " << reader.GetModuleName() << std::endl;
    return app.exec();
}
