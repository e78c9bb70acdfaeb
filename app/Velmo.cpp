#include "app/Velmo.h"

#include <chrono>
#include <cstdio>

#include "admin/AdminRoutes.h"
#include "admin/AdminServer.h"
#include "admin/InventoryRoutes.h"
#include "app/CommandLedger.h"
#include "app/EventWebhook.h"
#include "app/InventoryFeed.h"
#include "cluster/ClusterMembership.h"
#include "cluster/ClusterRoutes.h"
#include "cluster/ClusterTls.h"
#include "httpserver/HttpServer.h"
#include "httpserver/TlsContext.h"
#include "inventory/InventoryStore.h"
#include "platform/EventLog.h"
#include "platform/Process.h"
#include "platform/TextCodec.h"
#include "protocol/DeviceProtocol.h"
#include "protocol/UploadFiles.h"
#include "socketserver/DeviceReach.h"
#include "socketserver/ServerClientSocket.h"
#include "socketserver/SocketServer.h"

namespace velmo {

CVelmo::CVelmo(platform::MessageLoop& loop, const AppOptions& options, CEventLog& log)
    : loop_(loop), options_(options), log_(log), handlers_(log, loop),
      uploads_(std::make_shared<CUploadsInProgress>()) {
  fileDir_ = options_.fileDir.empty() ? platform::DefaultFileDir() : options_.fileDir;
  if (!fileDir_.empty() && fileDir_.back() != '/') fileDir_.push_back('/');
}

CVelmo::~CVelmo() { Shutdown(); }

void CVelmo::Start() {
  loop_.AssertInLoopThread("CVelmo::Start");
  if (started_) return;
  started_ = true;
  // Log lines reach their sinks on this thread, in batches; no other thread
  // ever waits for it.
  log_.SetDrainScheduler([&loop = loop_](std::function<void()> drain) {
    return loop.PostTask(std::move(drain)) == platform::PostResult::Ok;
  });
  // The inventory first: at start it marks what an earlier run left online
  // as offline, before any device of this run registers.
  if (const std::string db = DbPath(); !db.empty()) {
    inventory::CInventoryStore::Options io;
    io.path = db;
    io.historyDays = options_.historyDays;
    io.historyMaxRows = options_.historyMaxRows;
    io.node = options_.cluster.enabled ? options_.cluster.nodeId : "";
    io.log = [this](const std::string& line) { AppendLog(line); };
    inventory_ = std::make_shared<inventory::CInventoryStore>(std::move(io));
    inventory_->Start();  // a file that does not open is logged, and tried again later
  }
  // The device server and the reach exist before the API and the management
  // port run (their routes use them); the server listens last.
  StartDeviceServer();
  if (inventory_) {
    feed_ = std::make_unique<CInventoryFeed>(*inventory_, server_->Events(), server_->Registry());
    feed_->Start();
  }
  StartApi();
  if (options_.cluster.enabled && options_.adminEnabled) {
    membership_ = std::make_shared<CClusterMembership>(
        options_.cluster, server_->Registry(), server_->Events(), *reach_, options_.clusterTls,
        [this] { return Advertised(); }, [this](std::string_view line) { AppendLog(line); });
  }
  if (options_.adminEnabled) StartAdmin();
  if (membership_) {
    // After the cluster port exists: the node's record names its address.
    AppendLog("Cluster Start: node " + options_.cluster.nodeId);
    membership_->Start();
  }
  if (options_.eventWebhook) {
    webhook_ = std::make_unique<CEventWebhook>(
        *options_.eventWebhook, [this](std::string_view line) { AppendLog(line); }, options_.webhookTiming,
        options_.webhookTls);
    webhook_->Start(server_->Events());
  }
  if (server_->Start()) {
    AppendLog("Tcp Server Start");
  } else {
    AppendLog("Tcp Server Start fail");
    std::fprintf(stderr, "velmo: device port %u: %s\n", options_.devicePort, server_->LastStartError().c_str());
    if (portFailed_) {
      portFailed_("the device port " + std::to_string(options_.devicePort) + " cannot be opened: " +
                  server_->LastStartError());
    }
  }
  timer_ = loop_.SetTimer(std::chrono::milliseconds(1000), [this] {
    log_.Drain();  // lines whose drain could not be queued (a full queue) wait no longer than this
    SampleHistory();
    if (ledger_) ledger_->ExpireDue();
    if (++sweepTicks_ >= kSweepSeconds) {
      sweepTicks_ = 0;
      SweepInventory();
    }
  });
}

void CVelmo::StartDeviceServer() {
  server_ = std::make_unique<CSocketServer>(loop_, &handlers_);
  server_->SetIoThreads(options_.ioThreads);
  server_->SetProxyProtocol(options_.proxyProtocol);
  ServerTimings timings;
  timings.proxyHeaderWait = options_.proxyHeaderWait;
  timings.deviceWait = options_.deviceWait;
  timings.maxPendingBytes = options_.maxPendingBytes;
  server_->SetTimings(timings);
  // Uploads that a crash interrupted left their unfinished files: they go
  // before any device can upload again.
  RemoveLeftoverUploads(fileDir_);
  server_->SetMaxDevices(options_.maxDevices);
  server_->SetFileDir(fileDir_.c_str());
  server_->SetBindAddress(options_.bindAddress.c_str());
  server_->SetPort(options_.devicePort);
  server_->SetProgressInterval(1000);
  server_->SetOnAccept(&CServerEventHandlers::OnAccept);
  server_->SetOnAcceptErr(&CServerEventHandlers::OnAcceptErr);
  server_->SetOnSocketConnect(&CServerEventHandlers::OnSocketConnect);
  server_->SetOnSocketDisconnect(&CServerEventHandlers::OnSocketDisconnect);
  server_->SetOnRecvData(&CServerEventHandlers::OnRecvData);
  server_->SetOnRecvFileRequest(&CServerEventHandlers::OnRecvFileRequest);
  server_->SetOnRecvFileProgress(&CServerEventHandlers::OnRecvFileProgress);
  server_->SetOnRecvFileFail(&CServerEventHandlers::OnRecvFileFail);
  server_->SetOnRecvFileSucc(&CServerEventHandlers::OnRecvFileSucc);
  server_->SetOnNotice(&CServerEventHandlers::OnNotice);
  reach_ = std::make_shared<CDeviceReach>(server_->Registry(), server_->Counters(), options_.deviceWait);
  StartLedger();
  ProtocolSettings protocol;
  protocol.ledFilePath = LedFile();
  protocol.downloadRoot = options_.downloadRoot;
  protocol.reach = reach_;
  protocol.uploads = uploads_;
  protocol.allowlist = options_.deviceAllowlist;
  if (const std::string db = DbPath(); !db.empty()) protocol.protectedFiles = {db, db + "-wal", db + "-shm", db + "-journal"};
  server_->SetProtocolFactory(MakeProtocolFactory(protocol));
}

void CVelmo::StartLedger() {
  const std::string node = options_.cluster.enabled ? options_.cluster.nodeId : "";
  ledger_ = std::make_shared<CCommandLedger>(inventory_, &server_->Events(), node);
  // The commands an earlier run left pending wait again.
  ledger_->Load();
  reach_->SetLedger(ledger_);
}

void CVelmo::StartApi() {
  apiContext_.appendLog = [this](std::string_view line) { AppendLog(line); };
  apiContext_.reach = reach_.get();
  http_ = std::make_unique<HttpServer>(&apiContext_);
  http_->SetPort(std::to_string(options_.httpPort));
  http_->SetBindAddress(options_.httpBind);
  HttpLimits limits;
  limits.maxConnections = options_.httpMaxConnections;
  http_->SetLimits(limits);
  http_->SetDiagnostics(options_.headless ? stderr : stdout);
  // Headless, the dumps go to the journal with the event log: a flood of
  // requests must not reach its rate limit, which would drop event lines.
  http_->SetDiagnosticsBudget(options_.headless ? kHeadlessDumpsPerSecond : 0);
  http_->AddRoute("/api/cmd", &OnApiCmd);
  http_->AddRoute("/api/status", &OnApiStatus);
  const std::uint16_t port = options_.httpPort;
  http_->Start([this] { AppendLog("Http Start"); },
               [this, port](const std::string& error) {
                 AppendLog("Http Start fail");
                 std::fprintf(stderr, "velmo: HTTP port %u: %s; the HTTP API is not available\n", port, error.c_str());
                 if (portFailed_) portFailed_("the HTTP port " + std::to_string(port) + " cannot be opened: " + error);
               });
}

void CVelmo::StartAdmin() {
  HttpLimits limits = AdminLimits();
  limits.maxPerClient = options_.adminMaxPerClient;
  limits.headTimeout = options_.adminHeadTimeout;
  // Operators only: nothing another node presents opens a route here.
  admin_ = std::make_unique<CAdminServer>(AdminAccess{options_.adminToken, false}, limits);
  admin_->SetStreamLimits(options_.adminStreams);
  admin_->SetTls(options_.adminTls);  // HTTPS only, with --admin-tls-cert
  AdminContext admin;
  admin.window = &loop_;
  admin.server = server_.get();
  admin.reach = reach_.get();
  admin.log = &log_;
  admin.history = &history_;
  admin.startedAtMs = CServerClientSocket::NowMs();
  admin.controls = ServerControls{[this] { StartListen(); }, [this] { StopListen(); }, [this] { CloseAll(); },
                                  [this] { CancelRecv(); }};
  admin.fleet = membership_;
  admin.inventory = inventory_;
  admin.apiRequests = &http_->Counters();
  admin.webhook = [this] {
    return webhook_ ? WebhookTotals{webhook_->Delivered(), webhook_->Dropped()} : WebhookTotals{};
  };
  AddAdminRoutes(*admin_, admin);
  AddClusterRoutes(*admin_, membership_.get());
  const std::string bind = options_.adminBind;
  const std::uint16_t port = options_.adminPort;
  admin_->Start(bind, port, nullptr, [this, bind, port](const std::string& error) {
    AppendLog("Admin Start fail");
    std::fprintf(stderr, "velmo: management port %s:%u: %s; the console and the fleet API are not available\n",
                 bind.c_str(), port, error.c_str());
    if (portFailed_) portFailed_("the management port " + std::to_string(port) + " cannot be opened: " + error);
  });
  if (membership_) StartNodePort(admin);
}

void CVelmo::StartNodePort(const AdminContext& routes) {
  // Every client proved with its certificate that it is a node of the
  // fleet (the TLS layer refuses the others), so no token is asked.
  nodePort_ = std::make_unique<CAdminServer>(AdminAccess{"", true}, AdminLimits(), "velmo-node");
  nodePort_->SetTls(options_.clusterTls->Server());
  AdminContext mine = routes;
  mine.fleet = nullptr;  // a request another node carried here is answered here
  AddDeviceRowRoutes(*nodePort_, mine);
  if (inventory_) AddInventoryNodeRoutes(*nodePort_, mine);
  AddNodeRoutes(*nodePort_, *membership_, server_->Registry(), *reach_);
  const std::uint16_t port = options_.cluster.clusterPort;
  nodePort_->Start("", port, nullptr, [this, port](const std::string& error) {
    AppendLog("Cluster port Start fail");
    std::fprintf(stderr, "velmo: cluster port %u: %s; this node leaves the fleet\n", port, error.c_str());
    if (portFailed_) portFailed_("the cluster port " + std::to_string(port) + " cannot be opened: " + error);
    // The other nodes reach this one there: without it, it leaves the fleet.
    loop_.PostTask([this] {
      AppendLog("Cluster Stop: the cluster port is not listening");
      if (membership_) membership_->Stop();
    });
  });
}

std::string CVelmo::Advertised() const {
  // An advertised port of 0 (the port chosen at start) is the one bound.
  const std::string& a = options_.cluster.advertise;
  const std::uint16_t bound = ClusterPort();
  return bound != 0 && a.size() > 2 && a.compare(a.size() - 2, 2, ":0") == 0
             ? a.substr(0, a.size() - 1) + std::to_string(bound)
             : a;
}

void CVelmo::Shutdown() {
  if (shutDown_) return;
  if (started_) loop_.AssertInLoopThread("CVelmo::Shutdown");
  shutDown_ = true;
  if (timer_) loop_.KillTimer(timer_);
  timer_ = 0;
  // The management port and the API first: once their threads have ended,
  // nothing but the device server's own threads reaches a connection while
  // the server takes them down. Their routes and subscriptions go before
  // the device server whose registry, counters and events they use.
  if (admin_) admin_->Stop();
  if (nodePort_) nodePort_->Stop();
  if (membership_) membership_->Stop();
  if (webhook_) webhook_->Stop();
  if (http_) http_->Stop();
  admin_.reset();
  nodePort_.reset();
  membership_.reset();
  webhook_.reset();
  http_.reset();
  if (feed_) feed_->Stop();
  server_.reset();
  reach_.reset();
  // Last: what the device server's last moments recorded is written. The
  // devices still connected stay online in the file; the next start marks
  // them offline with the reason "restart". The ledger goes after the store
  // whose reads fill it.
  feed_.reset();
  if (inventory_) inventory_->Stop();
  ledger_.reset();
  inventory_.reset();
  log_.SetDrainScheduler(nullptr);  // what waits is written now, the rest at once
}

std::string CVelmo::LedFile() const {
  return options_.ledFile.empty() ? fileDir_ + "weather.htm" : options_.ledFile;
}

std::vector<std::function<bool(std::function<void()>)>> CVelmo::ThreadProbes() const {
  loop_.AssertInLoopThread("CVelmo::ThreadProbes");
  std::vector<std::function<bool(std::function<void()>)>> probes;
  auto through = [](platform::GatePtr gate) {
    return [gate = std::move(gate)](std::function<void()> work) { return gate && gate->Post(std::move(work)); };
  };
  if (server_) {
    for (std::size_t i = 0; i < server_->IoThreadCount(); ++i) probes.push_back(through(server_->Worker(i).Thread().Gate()));
  }
  if (http_) probes.push_back(through(http_->CHttpService::Home().gate));  // the service thread's
  return probes;
}

std::string CVelmo::DbPath() const {
  if (options_.db.empty() || options_.db == "off") return "";
  return options_.db[0] == '/' ? options_.db : fileDir_ + options_.db;
}

void CVelmo::SweepInventory() {
  loop_.AssertInLoopThread("CVelmo::SweepInventory");
  if (feed_) feed_->Sweep();
}

std::uint16_t CVelmo::HttpPort() const { return http_ ? http_->BoundPort() : 0; }

std::uint16_t CVelmo::AdminPort() const { return admin_ ? admin_->BoundPort() : 0; }

std::uint16_t CVelmo::ClusterPort() const { return nodePort_ ? nodePort_->BoundPort() : 0; }

void CVelmo::AppendLog(std::string_view message) { log_.Append(message); }

void CVelmo::StartListen() {
  loop_.AssertInLoopThread("CVelmo::StartListen");
  server_->Start();
}

void CVelmo::StopListen() {
  loop_.AssertInLoopThread("CVelmo::StopListen");
  server_->StopListening();
}

void CVelmo::CloseAll() {
  loop_.AssertInLoopThread("CVelmo::CloseAll");
  server_->CloseAllByOperator();
  handlers_.Report(Utf8ToGbkText("关闭了所有的连接"));
}

void CVelmo::CancelRecv() {
  loop_.AssertInLoopThread("CVelmo::CancelRecv");
  server_->CancelAllRecv();
}

void CVelmo::Reload() {
  loop_.AssertInLoopThread("CVelmo::Reload");
  if (admin_ && options_.adminTls) {
    // A renewed certificate: new connections use it, open ones keep theirs.
    std::string error;
    if (auto tls = LoadServerTls(options_.adminTlsCert, options_.adminTlsKey, &error)) {
      admin_->SetTls(std::move(tls));
      AppendLog("Admin TLS reloaded: " + options_.adminTlsCert);
    } else {
      AppendLog("Admin TLS reload failed, the certificate loaded before stays: " + error);
    }
  }
  if (nodePort_ && options_.clusterTls) {
    // Renewed node certificates or CA: new connections, both ways, use them;
    // open ones keep theirs.
    const ClusterConfig& c = options_.cluster;
    std::string error;
    if (options_.clusterTls->Load(c.tlsCert, c.tlsKey, c.caFile, &error)) {
      nodePort_->SetTls(options_.clusterTls->Server());
      AppendLog("Cluster TLS reloaded: " + c.tlsCert);
    } else {
      AppendLog("Cluster TLS reload failed, the certificate loaded before stays: " + error);
    }
  }
  if (options_.deviceAllowlist) {
    // The connections' next registrations are checked against the new list.
    std::string why;
    if (options_.deviceAllowlist->Load(&why)) {
      AppendLog("Device allowlist reloaded: " + std::to_string(options_.deviceAllowlist->Current()->Size()) +
                " SNs");
    } else {
      AppendLog("Device allowlist not reloaded, the old list stays: " + why);
    }
  }
}

void CVelmo::SetFileDir(const std::string& path) {
  loop_.AssertInLoopThread("CVelmo::SetFileDir");
  RemoveLeftoverUploads(path);
  if (server_) server_->SetFileDir(path.c_str());
}

void CVelmo::RemoveLeftoverUploads(const std::string& fileDir) {
  uploads_->RemoveLeftovers(UploadDirectory(fileDir), [this](const std::string& path) {
    AppendLog("Removed the unfinished upload " + path + " left by an earlier run");
  });
}

void CVelmo::SampleHistory() {
  const std::int64_t now = CServerClientSocket::NowMs();
  if (!server_ || !history_.Due(now)) return;
  const CClientRegistry::Counts counts = server_->Registry().CountBoth();
  history_.Add(StatsSample{now, static_cast<int>(counts.clients), static_cast<int>(counts.devices)});
}

}  // namespace velmo
