#include "nginx_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

// A port that was free a moment ago. nginx cannot report a port the system
// picked, so the listener is closed and nginx binds the same number.
int freePort() {
  int port = 0;
  int fd = listenOnLoopback(port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = connectToLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<std::string> NginxServer::program() {
  if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/nginx";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

NginxServer::NginxServer(Options options) {
  auto nginx = program();
  if (!nginx) {
    startError_ = "nginx is not installed";
    return;
  }
  char dir[] = "/tmp/kovad-nginx-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    startError_ = "cannot create a folder for nginx";
    return;
  }
  dir_ = dir;

  TestCA ca;
  std::vector<std::string> names = {"localhost"};
  names.insert(names.end(), options.dnsNames.begin(), options.dnsNames.end());
  TestCA::Leaf leaf = ca.issue(names, {"127.0.0.1"});
  writeFile(caFile(), ca.pem());
  writeFile(dir_ + "/cert.pem", certificatePEM(leaf.cert));
  writeFile(dir_ + "/key.pem", privateKeyPKCS8PEM(leaf.key));

  port_ = freePort();
  backendPort_ = freePort();
  const std::string backend = "http://127.0.0.1:" + std::to_string(backendPort_);
  // One process, in the foreground, as the user who runs the test: no
  // workers that would switch to another user.
  std::string conf = R"(daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events { worker_connections 256; }
http {
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  default_type application/json;
  map $http_authorization $has_auth { "" no; default yes; }
  log_format requests escape=json '$server_protocol $request_method $request_uri $status auth=$has_auth body=$request_body conn=$connection gzip=$gzip_ratio';
  server {
    listen 127.0.0.1:{backendPort};
    access_log off;
    location / {
      if ($request_method = POST) { return 201 '{"method":"$request_method"}'; }
      return 200 '{"method":"$request_method"}';
    }
  }
  server {
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {dir}/cert.pem;
    ssl_certificate_key {dir}/key.pem;
    access_log {dir}/access.log requests;
    client_body_in_single_buffer on;
    {server}
  }
}
)";

  conf = replaceAll(conf, "{server}", replaceAll(options.server, "{backend}", backend));
  conf = replaceAll(conf, "{backendPort}", std::to_string(backendPort_));
  conf = replaceAll(conf, "{port}", std::to_string(port_));
  conf = replaceAll(conf, "{dir}", dir_);
  writeFile(dir_ + "/nginx.conf", conf);

  nginx_ = std::make_unique<Process>(ProcessOptions{
      .path = *nginx, .args = {"-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"}});
  if (!nginx_->started()) {
    startError_ = "cannot start nginx: " + nginx_->startError();
    return;
  }
  started_ = waitUntilListening();
}

bool NginxServer::waitUntilListening() {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port_) && accepts(backendPort_)) return true;
    if (nginx_->waitExit(std::chrono::milliseconds(0))) break;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream log(dir_ + "/error.log");
  std::stringstream text;
  text << log.rdbuf();
  startError_ = "nginx did not start listening: " + nginx_->stderrSoFar() + text.str();
  return false;
}

NginxServer::~NginxServer() {
  nginx_.reset();  // SIGKILL to its process group, then reaped
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

std::vector<std::string> NginxServer::accessLog() const {
  std::vector<std::string> lines;
  std::ifstream log(dir_ + "/access.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace fixtures
