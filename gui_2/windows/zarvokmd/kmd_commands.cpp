// The display, remove and version commands.
#include "zarvokmd.h"

#include "mig_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Carries out the three commands and reports each result as a status plus a detail code for the
// caller to print. Display and remove open the store, do their work and finish through
// close_store, so that an error at closing is not lost. Version does not touch the store.
constexpr int kIdTitleWidth = 17;   // "Logical device ID"
constexpr int kNameTitleWidth = 11; // "Pseudo name"

// Closes the store; a failed commit is the command's status when nothing
// failed before it.
int close_store(KmdContext *context, int status, uint32_t *detail)
{
    // The close gets its own detail variable so that it cannot overwrite the detail of an earlier
    // failure, which takes precedence over one from closing.
    uint32_t closeDetail = 0;
    int closed = Kmd_Close(context, &closeDetail);
    if (status == 0 && closed != 0) {
        *detail = closeDetail;
        return closed;
    }
    return status;
}

} // namespace

int KmdDisplay(uint32_t *detail)
{
    KmdContext *context = nullptr;
    int status = Kmd_Open(&context, detail);
    if (status != 0)
        return status;
    KmdDevice *devices = nullptr;
    uint32_t count = 0;
    status = KmdListDevices(context, &devices, &count, detail);
    if (status == 0 && count == 0)
        printf("\nNo devices found.\n");
    if (status == 0 && count > 0) {
        // Starting from the title widths keeps a column from getting narrower than its heading:
        // IDs of 12 characters give 17, and one of 32 widens the column to 32.
        int idWidth = kIdTitleWidth, nameWidth = kNameTitleWidth;
        for (uint32_t i = 0; i < count; ++i) {
            int id = static_cast<int>(strlen(devices[i].logicalId));
            int name = static_cast<int>(strlen(devices[i].pseudoName));
            idWidth = id > idWidth ? id : idWidth;
            nameWidth = name > nameWidth ? name : nameWidth;
        }
        Oxav_PrintTableHeading("^_%-*s%-*s\n", idWidth, "Logical device ID", nameWidth, "Pseudo name");
        unsigned dead = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const KmdDevice &d = devices[i];
            printf("%-*s%*s", idWidth, d.logicalId, 2, "");
            printf("%-*s%*s", nameWidth, d.pseudoName, 2, "");
            // This is the device's own status; it is shown in the row and does not change the
            // command's result.
            KmdPrintError(d.status, d.detail);
            printf("\n");
            dead += strcmp(d.pseudoName, KMD_DEAD_NAME) == 0;
        }
        printf("\nNumber of dead devices: %u\n", dead);
    }
    free(devices);
    return close_store(context, status, detail);
}

int KmdRemove(const char *device, bool all, bool noPrompt, bool force, uint32_t *detail)
{
    *detail = 0;
    // With -all the removal covers every dead device, and so does the
    // question, whatever -device names.
    const bool everyDead = all || !device;
    if (!noPrompt) {
        char about[KMD_LOGICAL_ID_CHARS + 32];
        if (everyDead)
            snprintf(about, sizeof about, " for all dead devices");
        else
            snprintf(about, sizeof about, " for device '%s'", device);
        printf("\n%s%s?", "Remove persistent mapping", about);
        // A refusal is a normal end, so it returns 0 with detail 0 and the store is never opened.
        if (!CliPromptYesNo(nullptr, CLI_PROMPT_DEFAULT_YES))
            return 0;
        printf("\n");
    }
    // Checked before the store is opened, so there is nothing to close on this return. With force
    // the check is not even made.
    if (!force && KmdMigrationsPending()) {
        *detail = KMD_DETAIL_PENDING;
        return KMD_STATUS_TOOL;
    }
    KmdContext *context = nullptr;
    int status = Kmd_Open(&context, detail);
    if (status != 0)
        return status;
    // The word "all" stands in for the device name when every dead device is meant.
    status = KmdRemoveMapping(context, everyDead ? "all" : device, detail);
    return close_store(context, status, detail);
}

int KmdVersion(uint32_t *detail)
{
    char *text = KmdVersionText();
    // Without a version text the command fails with -2 and a fixed detail; otherwise the text
    // belongs to this function, which frees it after printing.
    if (!text) {
        *detail = 0x0EBAD003;
        return -2;
    }
    printf("OXA zarvokmd utility for Quorvanel persistent device mappings, Version %s\n", text);
    free(text);
    *detail = 0;
    return 0;
}
