// Direct3D 11 textures: the shader resource view is the GUI's texture identifier.
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include "gfx/texture_loader.h"

namespace varnholt {

// Decodes into memory first; `out` is touched only by load_texture_from_pixels, once the upload
// has worked.
bool load_texture_from_memory(const GpuContext& gpu, const uint8_t* bytes, size_t length, GpuTexture& out) {
  if (!bytes || length == 0) return false;
  DecodedImage img;
  if (!decode_image_rgba(bytes, length, img)) return false;
  return load_texture_from_pixels(gpu, img, out);
}

bool load_texture_from_pixels(const GpuContext& gpu, const DecodedImage& img, GpuTexture& out) {
  // CreateTexture2D reads height rows of width * 4 bytes from this buffer, so the size must match
  // exactly: 2 x 3 pixels need 24 bytes. The empty test catches a 0 x 0 image, whose sizes do
  // agree.
  if (img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4 || img.rgba.empty()) {
    return false;
  }
  auto* device = static_cast<ID3D11Device*>(gpu.device);
  if (!device) return false;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(img.width);
  desc.Height = static_cast<UINT>(img.height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  D3D11_SUBRESOURCE_DATA init{};
  init.pSysMem = img.rgba.data();
  init.SysMemPitch = desc.Width * 4;
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(device->CreateTexture2D(&desc, &init, &texture)) || !texture) return false;
  D3D11_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view.Texture2D.MostDetailedMip = 0;
  view.Texture2D.MipLevels = 1;
  ID3D11ShaderResourceView* srv = nullptr;
  // The result is judged by srv, which stays null on failure. The view holds its own reference to
  // the texture, so ours is dropped in either case: on success the view keeps the texture alive,
  // on failure the texture is freed.
  device->CreateShaderResourceView(texture, &view, &srv);
  texture->Release();
  if (!srv) return false;
  // The old view is let go only now that the new one exists.
  release_texture(out);
  out.srv = srv;
  out.width = img.width;
  out.height = img.height;
  return true;
}

void release_texture(GpuTexture& texture) {
  if (texture.srv) static_cast<ID3D11ShaderResourceView*>(texture.srv)->Release();
  // Clearing the struct makes a second call do nothing.
  texture = GpuTexture{};
}

bool save_backbuffer_png(const GpuContext& gpu, const std::filesystem::path& path) {
  auto* device = static_cast<ID3D11Device*>(gpu.device);
  auto* context = static_cast<ID3D11DeviceContext*>(gpu.context);
  auto* swap_chain = static_cast<IDXGISwapChain*>(gpu.swap_chain);
  if (!device || !context || !swap_chain) return false;
  ID3D11Texture2D* back = nullptr;
  // GetBuffer adds a reference, which each path below has to release.
  if (FAILED(swap_chain->GetBuffer(0, IID_PPV_ARGS(&back))) || !back) return false;
  D3D11_TEXTURE2D_DESC desc{};
  back->GetDesc(&desc);
  // The CPU cannot map the back buffer itself, so it is copied into a staging texture of the same
  // size and format. A staging texture may have no bind flags.
  D3D11_TEXTURE2D_DESC sd = desc;
  sd.SampleDesc.Count = 1;
  sd.Usage = D3D11_USAGE_STAGING;
  sd.BindFlags = 0;
  sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  sd.MiscFlags = 0;
  ID3D11Texture2D* staging = nullptr;
  if (FAILED(device->CreateTexture2D(&sd, nullptr, &staging)) || !staging) {
    back->Release();
    return false;
  }
  context->CopyResource(staging, back);
  back->Release();
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Map waits until the GPU has finished the copy queued above.
  if (FAILED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
    staging->Release();
    return false;
  }
  const bool bgra = desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM || desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB;
  // The pixels are copied out before Unmap, because mapped.pData is valid only while the texture
  // is mapped. RowPitch may be larger than width * 4.
  std::vector<uint8_t> rgba =
      readback_to_rgba(static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, static_cast<int32_t>(desc.Width),
                       static_cast<int32_t>(desc.Height), bgra, false);
  context->Unmap(staging, 0);
  staging->Release();
  return write_png_rgba(path, rgba, static_cast<int32_t>(desc.Width), static_cast<int32_t>(desc.Height));
}

}  // namespace varnholt
