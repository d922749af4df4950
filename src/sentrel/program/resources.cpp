// The string and version resources of VemtoSentrelService.
#include "platform/resources.h"
#include "sentrel/service_module.h"

namespace vemto_platform {

namespace {
// The three texts of the service program's string table, looked up by their IDS identifiers.
const StringResource kStrings[] = {
    {IDS_SERVICENAME, u"VemtoSentrelService"},
    {IDS_DISPLAYNAME, u"Vemto Sentrel Service"},
    {IDS_DESCRIPTION, u"Provides VPN connectivity on system start"},
};
}  // namespace

// The count follows the array's length, three here, which the resources test checks; adding an
// entry changes it without further edits.
extern const ProgramResources kProgramResources = {kStrings, sizeof kStrings / sizeof kStrings[0], true,
                                                   0x00010000, 0x00000000, 0x00010000, 0x00000000};

}  // namespace vemto_platform
