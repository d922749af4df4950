// The string and version resources of NotarixService.
#include "notarix/nx_rpc_server.h"
#include "platform/resources.h"

namespace vemto_platform {

namespace {
// Each entry pairs a string resource id with its text; the count below comes from the array's
// size, so adding an entry needs no other edit.
const StringResource kStrings[] = {
    {IDS_NX_SERVICENAME, u"NotarixService"},
    {IDS_NX_DESCRIPTION, u"Checks machine certificates"},
    {IDS_NX_DISPLAYNAME, u"Notarix Certificate Check Service"},
};
}  // namespace

// The count is the array's size divided by one entry's size, so the three entries above give 3.
extern const ProgramResources kProgramResources = {kStrings, sizeof kStrings / sizeof kStrings[0], true,
                                                   0x00010000, 0x00000000, 0x00010000, 0x00000000};

}  // namespace vemto_platform
