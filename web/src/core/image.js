// Image compression for uploads (avatars, icons, banners).

const isGif = (file) => file.type === 'image/gif' || /\.gif$/i.test(file.name || '');
const isPng = (file) => file.type === 'image/png' || /\.png$/i.test(file.name || '');

// The size an image is scaled to so that it fits the box; smaller images keep theirs.
export function fitImageSize(width, height, maxWidth, maxHeight) {
  if (width <= maxWidth && height <= maxHeight) return { width, height };
  if (width / height > maxWidth / maxHeight) {
    return { width: maxWidth, height: Math.round((height * maxWidth) / width) };
  }
  return { width: Math.round((width * maxHeight) / height), height: maxHeight };
}

// PNG for PNG files no wider than 400 pixels after scaling, else JPEG.
export function chooseImageFormat(file, width) {
  return isPng(file) && width <= 400 ? 'image/png' : 'image/jpeg';
}

function readAsDataUrl(file) {
  return new Promise((resolve) => {
    try {
      const reader = new FileReader();
      reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : null);
      reader.onerror = () => resolve(null);
      reader.readAsDataURL(file);
    } catch {
      resolve(null);
    }
  });
}

function decode(dataUrl) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = dataUrl;
  });
}

// A promise of the compressed image as a data URL, or null without a readable file.
export async function compressImage(file, maxWidth = 800, maxHeight = 800, quality = 0.82) {
  if (!file) return null;
  const original = await readAsDataUrl(file);
  if (!original) return null;
  if (isGif(file)) return original;
  const img = await decode(original);
  if (!img || !img.naturalWidth || !img.naturalHeight) return original;
  try {
    const { width, height } = fitImageSize(img.naturalWidth, img.naturalHeight, maxWidth, maxHeight);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) return original;
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(img, 0, 0, width, height);
    const format = chooseImageFormat(file, width);
    const out = format === 'image/png' ? canvas.toDataURL('image/png') : canvas.toDataURL('image/jpeg', quality);
    return out && out !== 'data:,' ? out : original;
  } catch {
    return original;
  }
}
