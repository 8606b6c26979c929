// How the SCSI port driver hands its LUNs to the multipath framework: internal
// device controls on "\Device\MPIOControl" (kernel callers only). A LUN whose
// vendor and product MPIO supports is claimed: the port reports it without
// the generic "GenDisk" id and as a raw device, so no class driver binds to
// it, tells MPIO when its PDO starts (the path arrives) and before it goes
// (the path departs). Include after nt/kernel.h.
#pragma once

#define MPIO_CLAIM_CONTROL_NAME u"\\Device\\MPIOControl"

// Input MPIO_CLAIM_QUERY; output one ULONG, 1 when MPIO claims the LUN.
#define IOCTL_MPIO_CLAIM_QUERY 0x736DC040UL
// Input MPIO_CLAIM_PATH: the LUN's PDO started. The status says whether a
// DSM took it (STATUS_SUCCESS), MPIO holds it for a DSM to come
// (STATUS_PENDING), or MPIO does not support it (STATUS_NOT_SUPPORTED).
#define IOCTL_MPIO_PATH_ARRIVAL 0x736DC044UL
// Input MPIO_CLAIM_PATH: the LUN's PDO is being removed. Returns when MPIO no
// longer sends it requests (those it sent are back).
#define IOCTL_MPIO_PATH_DEPARTURE 0x736DC048UL

typedef struct _MPIO_CLAIM_QUERY {
    CHAR VendorId[8];   // as in INQUIRY data, blank padded
    CHAR ProductId[16]; // blank padded
} MPIO_CLAIM_QUERY, *PMPIO_CLAIM_QUERY;

typedef struct _MPIO_CLAIM_PATH {
    PDEVICE_OBJECT Pdo;     // the LUN's PDO
    PDEVICE_OBJECT PortFdo; // the adapter it belongs to
} MPIO_CLAIM_PATH, *PMPIO_CLAIM_PATH;
