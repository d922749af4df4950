// The string resources of VemtoSentrelInfo.
#include "platform/resources.h"

namespace vemto_platform {

namespace {
const StringResource kStrings[] = {
    {20000, u"VemtoSentrelService"},
};
}  // namespace

extern const ProgramResources kProgramResources = {kStrings, sizeof kStrings / sizeof kStrings[0], false, 0, 0, 0, 0};

}  // namespace vemto_platform
