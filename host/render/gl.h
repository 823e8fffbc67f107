// The OpenGL core interface. The entry points come from the system's GL library (libglvnd here),
// which exports every core function; the renderer asks for a 4.1 core context and checks for 3.3.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
