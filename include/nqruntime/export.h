#pragma once

// Marks the symbols of the exported API; everything else stays hidden.
#define NQ_API __attribute__((visibility("default")))
