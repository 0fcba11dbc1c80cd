#pragma once

#include "panel/cPanelCallback.h"
#include "panel/cPanelInterface.h"

// The panel service's entry points, exported under these plain names. The user sees the
// service only as a cPanelInterface; cSubcpuManager implements them.
extern "C" {
// Creates and starts the service on the first call; later calls only re-register the panel.
__attribute__((visibility("default"))) cPanelInterface* newPanel(cPanelCallback* panel);
// Destroys the service, if there is one.
__attribute__((visibility("default"))) void deletePanel();
}
