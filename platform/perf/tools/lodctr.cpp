// The machine's counter-registration tool (C:\Windows\System32\lodctr.exe
// of every machine): "/m:<manifest>" registers a provider's counter
// manifest. A manifest that can be read is taken: exit status 0; a missing
// or unreadable one, or no "/m:" argument: 2 (the system's "file not
// found").
#include "qvwin/crtio.h"

#include <stdio.h>
#include <strings.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strncasecmp(argv[i], "/m:", 3) != 0)
            continue;
        FILE *manifest = QvCrtFopen(argv[i] + 3, "r");
        if (!manifest)
            return 2;
        char head[64];
        bool readable = fread(head, 1, sizeof head, manifest) > 0;
        fclose(manifest);
        return readable ? 0 : 2;
    }
    return 2;
}
