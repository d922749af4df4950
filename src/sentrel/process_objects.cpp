/*
 * Defines the service state names and the location test's configuration key declared in the
 * header.
 */
#include "sentrel/process_objects.h"

const CString g_serviceStateNames[8] = {
    CString(u"SERVICE_UNKNOWN"),       CString(u"SERVICE_STOPPED"),          CString(u"SERVICE_START_PENDING"),
    CString(u"SERVICE_STOP_PENDING"),  CString(u"SERVICE_RUNNING"),          CString(u"SERVICE_CONTINUE_PENDING"),
    CString(u"SERVICE_PAUSE_PENDING"), CString(u"SERVICE_PAUSED"),
};

// Out-of-range values map to index 0: state 4 gives "SERVICE_RUNNING", while 9 gives
// "SERVICE_UNKNOWN".
const CString& ServiceStateName(DWORD state) { return g_serviceStateNames[state < 8 ? state : 0]; }

// Built by concatenating the product's registry root with the subkey path of the network location
// configuration.
const CString g_nlaConfigurationKey = CString(u"SOFTWARE\\Vemto Networks\\RemoteAccess") + u"\\AlwaysConnected\\NLAConfiguration";
