#include "app/paneld/ConfigCheck.h"

#include <cstdio>

#include "app/faces/BuiltFaces.h"
#include "app/faces/FacesSummary.h"
#include "app/faces/cPanelDescription.h"
#include "app/faces/cPanelFaces.h"

namespace paneld {

int checkConfig(const std::string& path) {
    cPanelDescription description;
    std::string error;
    if (!description.load(path, error) ||
        !cPanelFaces::fits(description, faces::kInputDeviceBuilt, path, error)) {
        std::fprintf(stderr, "vantorel-paneld: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: good\n", path.c_str());
    for (const std::string& line : faces::summary(description)) std::printf("%s\n", line.c_str());
    // A summary that did not reach its reader is no answer.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace paneld
