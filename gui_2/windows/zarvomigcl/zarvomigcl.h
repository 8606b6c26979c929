// zarvomigcl: configures, unconfigures and displays the migration resources
// ("davo") of a failover cluster's groups, run on one of its nodes.
#pragma once

#include "cluster_objects.h"

#include "cli_parse.h"

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

// Command ids of the keyword table.
enum MigClCommand {
    MIGCL_DISPLAY = 1,
    MIGCL_CONFIG = 2,
    MIGCL_UNCONFIG = 3,
    MIGCL_HELP = 4,
    MIGCL_VERSION = 5
};
#define MIGCL_ENTRIES 13

// The values the parser stores: the -group list and the -copy_dll directory.
struct MigClValues {
    char *groups = nullptr;
    char *dllDir = nullptr;
    MigClValues() = default;
    MigClValues(const MigClValues &) = delete;
    MigClValues &operator=(const MigClValues &) = delete;
    ~MigClValues()
    {
        std::free(groups);
        std::free(dllDir);
    }
};

// The exit code of the program.
int MigCl_Main(int argc, char **argv);

// The 13 entries and the end entry.
void MigClKeywordsInit(CliKeyword *table, MigClValues *values);
const CliKeyword *MigClEntry(const CliKeyword *table, const char *name);
bool IsOptionAllowed(const CliKeyword *table, int command, const char *token);
void PrintUsage();
// The help of a present command: its description, usage and present options.
void PrintCommandHelp(const CliKeyword *table, const CliKeyword *command);
// The path the program was started with, after its last backslash.
void SetProgramName(const char *argv0);

std::vector<std::u16string> SplitGroupList(const char *text);
std::u16string GetCurrentNodeName();
// The groups an operation works on; a missing named group ends the process
// with exit code 1.
std::vector<std::u16string> GetGroupNames(const Cluster &cluster, const char *groups, bool all);

// The commands: 0, or 1 when a failure ended the command or a result failed.
int RunConfigUnconfig(const CliKeyword *table, const MigClValues &values, bool configure);
int RunDisplay(const CliKeyword *table, const char *groups);

std::vector<std::u16string> CopyResourceDllToNodes(const Cluster &cluster, const std::u16string &relative,
                                                   const std::vector<std::u16string> &nodes);
std::list<GroupConfigResult> RunGroupOperation(const Cluster &cluster,
                                               const std::vector<std::u16string> &names, int operation,
                                               bool move, const std::u16string &filter);
void OpenDavoResourcesForGroups(const Cluster &cluster, const std::vector<std::u16string> &names);
void PrintGroupReport(const std::list<GroupConfigResult> &results);
// Whether a failure belongs in the exit code: a failed group or resource.
bool AnyResultFailed(const std::list<GroupConfigResult> &results);

void DisplayGroupRow(HCLUSTER cluster, const std::u16string &name, const std::u16string &quorum);
void DisplayGroupDetail(HCLUSTER cluster, const std::u16string &name, const std::u16string &quorum);

// Wide output on standard output (UTF-8), flushed with each line end.
void WOut(const std::u16string &text);
