// The build options of the engine: where the cluster resource library's
// engine behaves otherwise than the migration tool's. One engine serves
// both; the tool runs with every option off, and the resource library
// selects its build once, when the monitor starts it, before any call into
// the engine.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WoltBuildOptions {
    // The device-mapping records are never only checked: a swap that finds
    // them not yet crossed exchanges them (the first restored when the
    // second write fails), whatever its caller asked.
    int swapRecordsAlways;
    // The cleanup has no force: each failing step ends it with its error.
    int cleanupWithoutForce;
    // The scrub reads only the kept device's first sector; a failed read is
    // detail 26 with no attempt on the scrubbed device.
    int scrubReadsKeptOnly;
    // Every database write replaces an existing record under its key.
    int dbWritesReplace;
} WoltBuildOptions;

extern WoltBuildOptions g_woltBuildOptions;
// Every option on: the build of the cluster resource library.
extern const WoltBuildOptions g_woltResourceLibraryBuild;

void Wolt_SelectBuild(const WoltBuildOptions *options);

// The check-only flag a swap of the device-mapping records runs with.
int Wolt_SwapRecordsCheckOnly(int wanted);

#ifdef __cplusplus
}
#endif
