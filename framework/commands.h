// The command numbers of the system: one number space for the kernel, login, cloud-disk and SDK
// links, the transfer connections and the client. Every side (servers, client, tests, benchmarks)
// names a command from here; a number is written nowhere else.
//
// Where one number travels both ways with different bodies (a request and its reply, or a client
// request and the kernel's notice to others), the name is the command's subject and the comments
// say what each way carries. Header only; constants.
#pragma once
#include <cstdint>

namespace kv {

// --- sign-in, session and profile (11-37)
constexpr uint32_t kCmdStatus = 11;              // status request; the reply carries ports and versions
constexpr uint32_t kCmdLogin = 12;               // sign-in at the login server, and its reply
constexpr uint32_t kCmdAttach = 13;              // session attach at the kernel, and its reply
constexpr uint32_t kCmdUserState = 14;           // presence of one user (kernel to sessions)
constexpr uint32_t kCmdStateChange = 15;         // own presence change
constexpr uint32_t kCmdNameChange = 16;          // own display-name change; echoed to the others
constexpr uint32_t kCmdPasswordChange = 17;      // own password change, and its result
constexpr uint32_t kCmdStateRelay = 18;          // presence relayed by a satellite
constexpr uint32_t kCmdProfileRead = 19;         // profile request
constexpr uint32_t kCmdProfile = 20;             // profile reply
constexpr uint32_t kCmdProfileUpdate = 21;       // profile update
constexpr uint32_t kCmdProfileResult = 22;       // profile update result
constexpr uint32_t kCmdUserInfo = 23;            // a user's changed profile (kernel to sessions)
constexpr uint32_t kCmdRemarkSet = 24;           // remark on a user
constexpr uint32_t kCmdFetchStored = 25;         // next stored message, and the end-of-queue answer
constexpr uint32_t kCmdStoredMessage = 26;       // a stored message delivered after sign-in
constexpr uint32_t kCmdRelayDesktop = 27;        // relayed to the desktop sessions of a user
constexpr uint32_t kCmdPhotoCrcUpdate = 28;      // own photo checksum
constexpr uint32_t kCmdOwnPhotoChecked = 29;     // own photo checksum stored
constexpr uint32_t kCmdPhotoCheck = 30;          // photo checksums asked for
constexpr uint32_t kCmdPhotoChecked = 31;        // photo checksums answered
constexpr uint32_t kCmdRoutedMessage = 32;       // an object message routed by the kernel
constexpr uint32_t kCmdRelayToUser = 33;         // relayed to one user (peer notice)
constexpr uint32_t kCmdNetInfoQuery = 34;        // relayed to one user (network information asked)
constexpr uint32_t kCmdRelayWithAddress = 35;    // relayed with the sender's address
constexpr uint32_t kCmdPhotoFiles = 36;          // photo file names asked for
constexpr uint32_t kCmdPhotoList = 37;           // photo file names answered

// --- clubs (300-311)
constexpr uint32_t kCmdClubCreate = 300;
constexpr uint32_t kCmdClubMembers = 301;
constexpr uint32_t kCmdClubLeave = 302;
constexpr uint32_t kCmdClubUpdate = 303;
constexpr uint32_t kCmdClubDelete = 306;
constexpr uint32_t kCmdClubNotice = 307;
constexpr uint32_t kCmdClubMemberList = 308;
constexpr uint32_t kCmdClubDetails = 309;
constexpr uint32_t kCmdClubJoin = 310;
constexpr uint32_t kCmdClubRefused = 311;  // kernel -> client: users a 301 or 310 did not let in

// --- contact groups (601-606)
constexpr uint32_t kCmdGroupMemberAdd = 601;
constexpr uint32_t kCmdGroupMemberRemove = 602;
constexpr uint32_t kCmdGroupMemberMove = 603;
constexpr uint32_t kCmdGroupCreate = 604;
constexpr uint32_t kCmdGroupDelete = 605;
constexpr uint32_t kCmdGroupRename = 606;

// --- adverts and notices (951-955)
constexpr uint32_t kCmdFocusText = 951;
constexpr uint32_t kCmdAdFocus = 952;
constexpr uint32_t kCmdAdNotice = 954;
constexpr uint32_t kCmdMultiRelay = 955;         // administrator relay; ad settings to the client

// --- messages, documents, self-registration and accounts (1001-1013)
constexpr uint32_t kCmdMessageOld = 1001;
constexpr uint32_t kCmdMessage = 1002;
constexpr uint32_t kCmdMessageAck = 1003;
constexpr uint32_t kCmdDocumentFetch = 1005;
constexpr uint32_t kCmdDocument = 1006;          // a document stored, and one delivered
constexpr uint32_t kCmdDocumentDelete = 1007;    // a document deleted; a file notice to the client
constexpr uint32_t kCmdServerValues = 1008;
constexpr uint32_t kCmdRegisterInfo = 1009;      // self-registration settings asked for
constexpr uint32_t kCmdRegisterInfoReply = 1010;
constexpr uint32_t kCmdRegisterAccount = 1011;   // self-registration of an account
constexpr uint32_t kCmdRegisterReply = 1012;
constexpr uint32_t kCmdNewAccount = 1013;        // login server to kernel; the user record to the client

// --- chunked transfers (1500-1512)
constexpr uint32_t kCmdTransferOpen = 1500;      // open a list, snapshot or stored file for reading
constexpr uint32_t kCmdTransferSize = 1501;      // its status and size
constexpr uint32_t kCmdTransferPiece = 1502;     // one piece asked for
constexpr uint32_t kCmdTransferData = 1503;      // that piece
constexpr uint32_t kCmdTransferWrite = 1504;     // open an upload
constexpr uint32_t kCmdTransferWriteReady = 1505;
constexpr uint32_t kCmdTransferUpload = 1508;    // one uploaded piece
constexpr uint32_t kCmdTransferUploadAck = 1509;
constexpr uint32_t kCmdTransferFinish = 1510;
constexpr uint32_t kCmdTransferStored = 1511;
constexpr uint32_t kCmdTransferRefused = 1512;   // the address filter's text
constexpr uint32_t kCmdTransferFirst = 1500;     // a kernel connection whose first command lies
constexpr uint32_t kCmdTransferLast = 1998;      // in [first, last] is a transfer connection

// --- peer to peer (2001-2024)
constexpr uint32_t kCmdP2pHello = 2001;
constexpr uint32_t kCmdP2pAddress = 2002;
constexpr uint32_t kCmdP2pDirectProbe = 2003;   // client to client: a receiver's probe
constexpr uint32_t kCmdP2pProbe = 2004;
constexpr uint32_t kCmdP2pProbeReply = 2005;
constexpr uint32_t kCmdP2pReach = 2006;          // client to client: a sender reaches the receiver
constexpr uint32_t kCmdP2pProbeAnswer = 2007;    // client to client: a sender answers a probe
constexpr uint32_t kCmdP2pReady = 2008;          // client to client: the receiver is ready
constexpr uint32_t kCmdFileOfferAnswer = 2011;
constexpr uint32_t kCmdFileOfferCancel = 2012;
constexpr uint32_t kCmdFileOfferFinish = 2013;
constexpr uint32_t kCmdP2pPeer = 2014;

// --- cloud-disk notices (2505-2507)
constexpr uint32_t kCmdDiskFileNotice = 2505;
constexpr uint32_t kCmdDiskShareNotice = 2506;
constexpr uint32_t kCmdDiskRenameNotice = 2507;

// --- monitor, relay and satellites (4001-4010)
constexpr uint32_t kCmdMonitorAttach = 4001;
constexpr uint32_t kCmdRelayToList = 4002;       // administrator relay; permissions to the client
constexpr uint32_t kCmdReload = 4003;
constexpr uint32_t kCmdUserTexts = 4004;
constexpr uint32_t kCmdDeptChange = 4005;
constexpr uint32_t kCmdUserAdded = 4006;
constexpr uint32_t kCmdOrgOrder = 4007;
constexpr uint32_t kCmdNoticeToList = 4008;      // administrator notice; own rights to the client
constexpr uint32_t kCmdMonitorText = 4009;       // the login server's usage-report text
constexpr uint32_t kCmdUserMoved = 4010;

// --- directory administration (5001-5009)
constexpr uint32_t kCmdDeptOrder = 5001;
constexpr uint32_t kCmdAdminReply = 5002;
constexpr uint32_t kCmdDeptCreate = 5003;
constexpr uint32_t kCmdDeptDelete = 5004;
constexpr uint32_t kCmdDeptRename = 5005;
constexpr uint32_t kCmdUidByAccount = 5006;
constexpr uint32_t kCmdPasswordReset = 5008;
constexpr uint32_t kCmdDeptNoChat = 5009;

// --- satellite registration at the kernel
constexpr uint32_t kCmdGateAttach = 6501;
constexpr uint32_t kCmdDriveAttach = 6601;
constexpr uint32_t kCmdLinkAttach = 6701;

// --- echo and mobile devices
constexpr uint32_t kCmdEcho = 10000;            // also a sending client's keep-alive to the relay
constexpr uint32_t kCmdDeviceRegister = 11000;
constexpr uint32_t kCmdDevicePreview = 11001;
constexpr uint32_t kCmdBadgeReset = 11002;

// A command above this number closes the connection.
constexpr uint32_t kCmdLargest = 11002;

}  // namespace kv
