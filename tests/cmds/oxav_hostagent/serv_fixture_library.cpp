// A stand-in for the serviceability library that the serviceability tests
// load as oxav_serv_rtl.dll: it exports the same table, says what it does in
// the file QV_SERV_FIXTURE_LOG names ("load", "init", "getdata", "fini",
// "unload", one a line) and behaves as QV_SERV_FIXTURE says: "unsupported"
// (GetSupportData 0), "fail" (GetData fails with a status text) or
// anything else (a document).
#include "oxav_serv/oxav_serv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

void note(const char *what)
{
    const char *path = getenv("QV_SERV_FIXTURE_LOG");
    FILE *file = path ? fopen(path, "a") : nullptr;
    if (file) {
        fprintf(file, "%s\n", what);
        fclose(file);
    }
}

bool mode(const char *name)
{
    const char *m = getenv("QV_SERV_FIXTURE");
    return m && strcmp(m, name) == 0;
}

__attribute__((constructor)) void loaded()
{
    note("load");
}

__attribute__((destructor)) void unloaded()
{
    note("unload");
}

int fixture_init(int)
{
    note("init");
    return 1;
}

int fixture_support(void)
{
    return mode("unsupported") ? 0 : 1;
}

int fixture_get(char **text, oxav_serv_Status_t **status)
{
    note("getdata");
    if (mode("fail")) {
        (*status)->code = OXAV_SERV_SCRIPT_ERROR;
        snprintf((*status)->message, sizeof(*status)->message, "%s", "script failed");
        return OXAV_SERV_SCRIPT_ERROR;
    }
    *text = strdup("<?xml version=\"1.0\"?>\n<application><serv>fixture</serv></application>");
    return OXAV_SERV_SUCCESS;
}

int fixture_fini(char **text)
{
    note("fini");
    free(*text);
    return 1;
}

} // namespace

extern "C" const oxav_serv_ExportedFuncs_t oxav_serv_ExportedFuncs = {fixture_init, fixture_get, fixture_fini,
                                                                      fixture_support};
