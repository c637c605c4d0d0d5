#pragma once
// The service and un-elevated launcher entry points of the library, called through the program host
// (r7k-rundll LIBRARY,ENTRY words...).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// Installs ("-i"), starts ("-s", "-d"), removes ("-u") the service, or, without a switch, runs as
// the service itself.
void eb_service(void* window, void* instance, const char* commandLine, int show);
// Starts the program named by the command line without elevation.
void eb_RunNoElevated(void* window, void* instance, const char* commandLine, int show);
}

namespace r7k {

inline constexpr char kServiceName[] = "DozaDuzaRevevod";
inline constexpr char16_t kCdromClassProperties[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E965-E325-11CE-BFC1-08002BE10318}\\Properties";
// The service-specific exit code when the device class key cannot be opened.
inline constexpr uint32_t kServiceNoClassKey = 2;
// The service-specific exit code when the value could not be written or deleted.
inline constexpr uint32_t kServiceValueNotChanged = 5;

// The self-relative security descriptor the service writes for the CD-ROM class: a null DACL, and
// from Vista on a low-integrity mandatory label.
std::vector<uint8_t> CdromSecurityDescriptor(bool vistaOrLater);

// The service's command line for the library at `libraryPath` (empty without a path): the program
// host beside the library, else in the install's program folder, else its bare name; then
// "LIBRARY,eb_service", quoted where blanks occur.
std::string ServiceCommandLine(const std::string& libraryPath);

// eb_service's work for a command line, with the library's own path.
void ServiceCommand(std::u16string_view commandLine, const std::string& libraryPath);

// The service's main function: {service name, start arguments...}.
void ServiceMain(const std::vector<std::u16string>& args);

// Starts `file` without elevation; `process` (optional) receives the started process's id.
bool RunNotElevated(void* window, std::u16string_view file, std::u16string_view parameters,
                    std::u16string_view directory, uint32_t* process);

}  // namespace r7k
