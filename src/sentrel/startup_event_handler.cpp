/*
 * Points the process-wide default event handler at one owned handler for as long as this object
 * lives.
 */
#include "sentrel/startup_event_handler.h"

UStartupEventHandler::UStartupEventHandler() { USetDefaultEventHandler(&m_handler); }

UStartupEventHandler::~UStartupEventHandler() {
  if (UGetDefaultEventHandler() == &m_handler) USetDefaultEventHandler(nullptr);
}
